/*
 * Plays the ROM's serial protocol on a pseudo-terminal. A background thread unpacks SLIP frames
 * from the terminal, checks each request, carries it out on an in-memory flash and register map,
 * and frames the answer. A flash write must go begin, blocks in sequence, end, and the position
 * and zlib stream live in the object between requests. Other threads may work the reset lines or
 * read results at the same time, so that state is guarded by one mutex, which is released before
 * answers are sent.
 */
#include "sim/romloader/romloader.h"

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>

namespace sim::romloader {

namespace {

// SLIP framing: a 0xC0 inside a packet travels as DB DC and a 0xDB as DB DD, so a bare 0xC0 can
// only be a frame boundary.
constexpr std::uint8_t kEnd = 0xC0, kEsc = 0xDB, kEscEnd = 0xDC, kEscEsc = 0xDD;

// Error codes the ROM puts in the second status byte.
constexpr std::uint8_t kInvalidMessage = 0x05;
constexpr std::uint8_t kFailedToAct = 0x06;
constexpr std::uint8_t kBadChecksum = 0x07;
constexpr std::uint8_t kFlashWriteError = 0x08;
constexpr std::uint8_t kReadLength = 0x0A;
constexpr std::uint8_t kDeflateError = 0x0B;

constexpr std::uint8_t kSyncOp = 0x08;
constexpr std::uint8_t kFlashEndOp = 0x04;
constexpr std::uint8_t kFlashDeflEndOp = 0x12;
constexpr std::uint8_t kFlashDataOp = 0x03;
constexpr std::uint8_t kFlashDeflDataOp = 0x11;
// The ROM's SYNC replies carry a non-zero value (a RAM stub's carry 0).
constexpr std::uint32_t kSyncReplyValue = 0x20120707;
// READ_FLASH_SLOW reads at most this much per command and always answers this much.
constexpr std::uint32_t kSlowReadBlock = 64;
constexpr std::size_t kMiB = 1024 * 1024;

constexpr std::uint32_t kChipMagicReg = 0x40001000;
constexpr std::uint32_t kUartDevBufNo = 0x3FCEF14C;
constexpr std::uint32_t kSpiCmd = 0x60002000;
constexpr std::uint32_t kSpiUsr2 = 0x60002020;
constexpr std::uint32_t kSpiW0 = 0x60002058;
constexpr std::uint32_t kSpiCmdUsr = 1u << 18;
constexpr std::uint32_t kGigaDevice = 0xC8;
// Super watchdog configuration; starts with a few bits set so that a client's
// read-modify-write can be told from a plain write.
constexpr std::uint32_t kSwdConf = 0x600080B4;
constexpr std::uint32_t kSwdConfInitial = 0x04B00000;

// Little-endian: bytes 00 10 00 00 give 4096. A buffer that is too short gives 0, so callers that
// must tell the two apart check the size first. The top byte is widened before its shift to stay
// out of int's sign bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The thread starts only when the object is complete and at its final heap address, since it keeps
// a raw pointer. The destructor joins it, so the pointer stays good.
base::Result<std::unique_ptr<LoaderSim>> LoaderSim::start(LoaderConfig config) {
  auto pty = console::Pty::open();
  if (!pty.ok()) return pty.error();
  std::unique_ptr<LoaderSim> sim(new LoaderSim(std::move(pty.value()), config));
  sim->thread_ = std::thread([s = sim.get()] { s->serve(); });
  return sim;
}

// Flash starts as 0xFF, the erased state. Its size is read from config_, so config_ has to be
// declared before flash_ in the class.
LoaderSim::LoaderSim(std::unique_ptr<console::Pty> pty, LoaderConfig config)
    : pty_(std::move(pty)), config_(std::move(config)), flash_(config_.flash_size, 0xFF) {
  registers_[kSwdConf] = kSwdConfInitial;
  // With runs_firmware set, requests go unanswered until the lines reset the chip into the loader.
  left_loader_ = config_.runs_firmware;
  resets_to_miss_ = config_.missed_resets;
}

// Reset is DTR off with RTS on. Where the chip will start is fixed on entering reset, not on
// release. So (dtr,rts) = (1,0), (1,1), (0,1), (0,0) restarts into the loader: the first step asks
// for download, the second leaves that request alone, the third latches it and the last lets go.
void LoaderSim::set_lines(bool dtr, bool rts) {
  std::lock_guard lk(mu_);
  if (dtr == dtr_ && rts == rts_) return;
  dtr_ = dtr;
  rts_ = rts;
  if (dtr && !rts) download_requested_ = true;  // GPIO0 held low
  if (!dtr && !rts) download_requested_ = false;
  bool reset = !dtr && rts;
  if (reset && !in_reset_) {
    in_reset_ = true;
    left_loader_ = true;  // nothing runs while the chip is held in reset
    reset_into_ = download_requested_ ? Restart::loader : Restart::firmware;
  } else if (!reset && in_reset_) {
    in_reset_ = false;
    Restart into = reset_into_;
    // With missed_resets at 1, the first reset meant for the loader lands in the firmware and the
    // second one works. The list of restarts records where the chip really landed.
    if (into == Restart::loader && resets_to_miss_ > 0) {
      --resets_to_miss_;
      into = Restart::firmware;
    }
    restarts_.push_back(into);
    left_loader_ = into != Restart::loader;
    writing_ = false;  // a restarted loader knows nothing of an earlier write
  }
}

std::vector<Restart> LoaderSim::restarts() const {
  std::lock_guard lk(mu_);
  return restarts_;
}

// The order matters: the flag lets serve() leave its loop, the join waits for that, and only then
// can the zlib stream be freed, because the thread may be using it until then.
LoaderSim::~LoaderSim() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (inflating_) inflateEnd(&inflater_);
}

std::vector<std::uint8_t> LoaderSim::flash() const {
  std::lock_guard lk(mu_);
  return flash_;
}

// Holds the last value per address, as merged with the mask. register_writes() keeps every
// WRITE_REG instead.
std::map<std::uint32_t, std::uint32_t> LoaderSim::written_registers() const {
  std::lock_guard lk(mu_);
  return written_;
}

std::vector<RegisterWrite> LoaderSim::register_writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

std::vector<std::uint8_t> LoaderSim::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool LoaderSim::left_loader() const {
  std::lock_guard lk(mu_);
  return left_loader_;
}

std::optional<std::uint32_t> LoaderSim::baud() const {
  std::lock_guard lk(mu_);
  return baud_;
}

// Counts blocks that passed the checksum and sequence checks. It runs on across writes, as
// begin_write() doesn't reset it.
std::uint32_t LoaderSim::data_blocks() const {
  std::lock_guard lk(mu_);
  return blocks_;
}

void LoaderSim::serve() {
  // Both survive from one read to the next, so a frame or an escape pair split between reads is
  // still put together.
  std::vector<std::uint8_t> packet;
  bool escaped = false;
  std::uint8_t buf[4096];
  while (!stop_) {
    int fd = pty_->master();
    if (fd < 0) {  // hung up: the "cable" is gone, nothing more to do
      usleep(5000);
      continue;
    }
    pollfd pfd{fd, POLLIN, 0};
    // The 20 ms limit is what lets an idle thread notice stop_.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    // handle() may hang up in the middle of the buffer, so the terminal is checked again before
    // each byte and the rest is dropped.
    for (ssize_t i = 0; i < n && pty_->master() >= 0; ++i) {
      std::uint8_t b = buf[i];
      if (b == kEnd) {
        // The same byte opens and closes a frame, so an empty packet is just the gap between two
        // frames.
        if (!packet.empty()) handle(packet);
        packet.clear();
        escaped = false;
      } else if (escaped) {
        packet.push_back(b == kEscEnd ? kEnd : b == kEscEsc ? kEsc : b);
        escaped = false;
      } else if (b == kEsc) {
        escaped = true;
      } else {
        packet.push_back(b);
      }
    }
  }
}

// A request is a zero byte, the op, a 16-bit size, a 32-bit checksum and then the data, numbers
// being little-endian.
void LoaderSim::handle(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < 8 || packet[0] != 0x00) return;  // not a request: the ROM ignores it
  std::uint8_t op = packet[1];
  std::size_t size = packet[2] | packet[3] << 8;
  std::uint32_t checksum = u32_at(packet, 4);
  if (packet.size() != 8 + size) {
    send(op, Reply{0, {}, kInvalidMessage});
    return;
  }
  std::vector<std::uint8_t> data(packet.begin() + 8, packet.end());
  Reply reply;
  std::chrono::milliseconds writing{0};
  {
    // Held only for this block: the sleep and the sends below run unlocked, so a slow write
    // doesn't hold up callers of the accessors.
    std::lock_guard lk(mu_);
    if (left_loader_) return;  // the chip runs its own code now: nobody listens
    requests_.push_back(op);
    // SYNC is recorded but never dispatched, so listing it in refused_ops has no effect.
    if (op != kSyncOp) {
      reply = dispatch(op, data, checksum);
      bool data_op = op == kFlashDataOp || op == kFlashDeflDataOp;
      // write_block() has already counted this block, so a limit of 3 hangs up on the third
      // accepted block, whose bytes are in flash by then.
      if (data_op && reply.error == 0 && config_.hang_up_after_blocks &&
          blocks_ >= *config_.hang_up_after_blocks) {
        pty_->hang_up();  // unplugged mid-write: this block is never answered
        return;
      }
      if (data_op && reply.error == 0) {
        // Based on bytes written, not bytes received. At 1000 ms per MiB, a block that inflates to
        // 65536 bytes takes 62.5 ms, cut to 62.
        writing = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
            static_cast<double>(config_.write_time_per_mib.count()) *
            static_cast<double>(last_block_output_) / kMiB));
      }
    }
  }
  if (op == kSyncOp) {
    for (int i = 0; i < config_.sync_replies; ++i) send(op, Reply{kSyncReplyValue, {}, 0});
    return;
  }
  // The ROM acknowledges a block only once it is in flash.
  if (writing.count() > 0) std::this_thread::sleep_for(writing);
  if ((op == kFlashEndOp || op == kFlashDeflEndOp) && reply.error == 0) {
    // Reboot or run the user code: either way the loader is gone once this answer is
    // out. Marked before it goes, so that whoever reads the answer sees it gone.
    std::lock_guard lk(mu_);
    left_loader_ = true;
  }
  send(op, reply);
}

LoaderSim::Reply LoaderSim::dispatch(std::uint8_t op, const std::vector<std::uint8_t>& data,
                                     std::uint32_t checksum) {
  // Comes before the switch so that a refused command changes no state, though it has already been
  // listed in requests_.
  if (std::find(config_.refused_ops.begin(), config_.refused_ops.end(), op) !=
      config_.refused_ops.end())
    return Reply{0, {}, kFailedToAct};
  switch (op) {
    case 0x02:
      return begin_write(data, false);  // FLASH_BEGIN
    case 0x03:
      return write_block(data, checksum, false);  // FLASH_DATA
    case 0x10:
      return begin_write(data, true);  // FLASH_DEFL_BEGIN
    case 0x11:
      return write_block(data, checksum, true);  // FLASH_DEFL_DATA
    case 0x04:                                   // FLASH_END
    case 0x12:                                   // FLASH_DEFL_END
      writing_ = false;
      return Reply{};
    case 0x09:  // WRITE_REG: address, value, mask, delay
      if (data.size() != 16) return Reply{0, {}, kInvalidMessage};
      // Only bits set in the mask change. With 0x04B00000 stored, value 1 and mask 1 give
      // 0x04B00001. The delay field isn't used.
      write_register(u32_at(data, 0), (read_register(u32_at(data, 0)) & ~u32_at(data, 8)) |
                                          (u32_at(data, 4) & u32_at(data, 8)));
      // Reads the register back after the write, so a SPI command shows up with its start bit
      // already cleared unless spi_stuck is set.
      writes_.push_back({u32_at(data, 0), registers_[u32_at(data, 0)], u32_at(data, 8)});
      return Reply{};
    case 0x0A:  // READ_REG
      if (data.size() != 4) return Reply{0, {}, kInvalidMessage};
      return Reply{read_register(u32_at(data, 0)), {}, 0};
    case 0x0B:  // SPI_SET_PARAMS
      return data.size() == 24 ? Reply{} : Reply{0, {}, kInvalidMessage};
    case 0x0D:  // SPI_ATTACH
      return data.size() == 8 ? Reply{} : Reply{0, {}, kInvalidMessage};
    case 0x0E:
      return read_flash_slow(data);  // READ_FLASH_SLOW
    case 0x0F:                       // CHANGE_BAUDRATE: new, old (0 to the ROM)
      if (data.size() != 8) return Reply{0, {}, kInvalidMessage};
      // Only recorded: the pseudo-terminal carries on as before.
      baud_ = u32_at(data, 0);
      return Reply{};
    case 0x13:
      return md5(data);  // SPI_FLASH_MD5
    case 0x14: {         // GET_SECURITY_INFO
      Reply r;
      append_u32(r.data, 0);              // flags
      r.data.insert(r.data.end(), 8, 0);  // flash crypt count, 7 key purposes
      // Lands at byte 12 of the 20-byte answer, after the flags and the eight single bytes.
      append_u32(r.data, config_.chip_id);
      append_u32(r.data, 0);  // API version
      return r;
    }
    default:
      return Reply{0, {}, kInvalidMessage};
  }
}

LoaderSim::Reply LoaderSim::begin_write(const std::vector<std::uint8_t>& data, bool deflated) {
  // erase size, number of blocks, block size, offset, encrypted (S3 ROM)
  if (data.size() != 20) return Reply{0, {}, kInvalidMessage};
  std::uint32_t erase = u32_at(data, 0), offset = u32_at(data, 12);
  // Added in 64 bits, because offset 0xFFFFF000 plus 0x2000 would wrap to 0x1000 in 32 and pass. A
  // refusal here leaves any earlier write as it was.
  if (u32_at(data, 8) == 0 || std::uint64_t{offset} + erase > flash_.size())
    return Reply{0, {}, kFailedToAct};
  std::fill(flash_.begin() + offset, flash_.begin() + offset + erase, 0xFF);
  cursor_ = offset;
  write_end_ = offset + erase;
  next_seq_ = 0;
  writing_ = true;
  // An unfinished stream has to be freed before inflater_ is overwritten below, or its memory
  // would leak.
  if (inflating_) inflateEnd(&inflater_);
  inflating_ = false;
  if (deflated) {
    inflater_ = z_stream{};
    if (inflateInit(&inflater_) != Z_OK) return Reply{0, {}, kDeflateError};
    inflating_ = true;
  }
  return Reply{};
}

LoaderSim::Reply LoaderSim::write_block(const std::vector<std::uint8_t>& data,
                                        std::uint32_t checksum, bool deflated) {
  // Needs a begin_write() of the same kind first: plain data is refused during a compressed write
  // and the reverse.
  if (!writing_ || data.size() < 16 || deflated != inflating_) return Reply{0, {}, kFailedToAct};
  std::uint32_t len = u32_at(data, 0), seq = u32_at(data, 4);
  if (data.size() != 16 + len) return Reply{0, {}, kInvalidMessage};
  // The checksum is an XOR over the payload alone, seeded with 0xEF: bytes 01 02 give 0xEC. The 16
  // header bytes aren't covered.
  std::uint8_t sum = 0xEF;
  for (std::size_t i = 16; i < data.size(); ++i) sum ^= data[i];
  if (sum != checksum) return Reply{0, {}, kBadChecksum};
  // Blocks must come in exact order, so resending one that was already accepted fails too.
  if (seq != next_seq_) return Reply{0, {}, kFailedToAct};
  // next_seq_ hasn't moved yet, so the same block sent again passes.
  if (config_.refuse_block_once && seq == *config_.refuse_block_once && !refused_once_) {
    refused_once_ = true;  // dropped before it reached flash: a retry starts clean
    return Reply{0, {}, kFlashWriteError};
  }
  ++next_seq_;
  ++blocks_;
  last_block_output_ = 0;
  if (!deflated) {
    if (std::uint64_t{cursor_} + len > flash_.size()) return Reply{0, {}, kFlashWriteError};
    std::copy(data.begin() + 16, data.end(), flash_.begin() + cursor_);
    cursor_ += len;
    last_block_output_ = len;
    return Reply{};
  }
  inflater_.next_in = const_cast<Bytef*>(data.data() + 16);
  inflater_.avail_in = len;
  std::uint8_t out[65536];
  while (inflater_.avail_in > 0) {
    inflater_.next_out = out;
    inflater_.avail_out = sizeof out;
    // The stream carries over between calls: the blocks are consecutive slices of one zlib stream,
    // not streams of their own.
    int r = inflate(&inflater_, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return Reply{0, {}, kDeflateError};
    std::size_t produced = sizeof out - inflater_.avail_out;
    // Inflated data must stay inside the region given to begin_write(). Output copied in earlier
    // rounds stays in flash when this fails.
    if (std::uint64_t{cursor_} + produced > write_end_) return Reply{0, {}, kFlashWriteError};
    std::copy(out, out + produced, flash_.begin() + cursor_);
    cursor_ += static_cast<std::uint32_t>(produced);
    last_block_output_ += produced;
    // Input left after the end of the stream is ignored. Z_BUF_ERROR without output means no
    // progress, and going on would loop forever.
    if (r == Z_STREAM_END || (r == Z_BUF_ERROR && produced == 0)) break;
  }
  return Reply{};
}

LoaderSim::Reply LoaderSim::read_flash_slow(const std::vector<std::uint8_t>& data) {
  // address, length; the answer is always a whole 64-byte buffer, the bytes asked for first.
  if (data.size() != 8) return Reply{0, {}, kInvalidMessage};
  std::uint32_t addr = u32_at(data, 0), size = u32_at(data, 4);
  if (size > kSlowReadBlock || std::uint64_t{addr} + size > flash_.size())
    return Reply{0, {}, kReadLength};
  Reply r;
  r.data.assign(kSlowReadBlock, 0xFF);
  // Shortened near the end of flash: 16 bytes before it, 16 are copied and the other 48 stay 0xFF.
  std::size_t have = std::min<std::size_t>(kSlowReadBlock, flash_.size() - addr);
  std::copy(flash_.begin() + addr, flash_.begin() + addr + static_cast<long>(have), r.data.begin());
  return r;
}

LoaderSim::Reply LoaderSim::md5(const std::vector<std::uint8_t>& data) {
  if (data.size() != 16) return Reply{0, {}, kInvalidMessage};
  std::uint32_t addr = u32_at(data, 0), size = u32_at(data, 4);
  if (std::uint64_t{addr} + size > flash_.size()) return Reply{0, {}, kReadLength};
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_Digest(flash_.data() + addr, size, digest, &len, EVP_md5(), nullptr);
  // One flipped bit keeps the answer well formed, so only the client's comparison can fail.
  if (config_.corrupt_md5) digest[0] ^= 0x01;
  Reply r;
  char hex[3];
  for (unsigned char b : digest) {  // the ROM answers in hex text
    std::snprintf(hex, sizeof hex, "%02x", b);
    r.data.push_back(static_cast<std::uint8_t>(hex[0]));
    r.data.push_back(static_cast<std::uint8_t>(hex[1]));
  }
  return r;
}

// Two addresses answer from the configuration whatever was written to them. Any other address
// reads 0 until it is written.
std::uint32_t LoaderSim::read_register(std::uint32_t address) {
  if (address == kChipMagicReg) return config_.chip_id;
  if (address == kUartDevBufNo) return config_.console;
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

void LoaderSim::write_register(std::uint32_t address, std::uint32_t value) {
  written_[address] = value;
  registers_[address] = value;
  // The command register triggers the transfer, so a client has to set up kSpiUsr2 before this
  // write.
  if (address == kSpiCmd && (value & kSpiCmdUsr)) {
    // A user command on the flash's SPI bus; the only one we answer is READ ID.
    if ((registers_[kSpiUsr2] & 0xFFFF) == 0x9F) {
      // The code is the size's power of two: 16 MiB is 2^24, giving 24 (0x18). Counting trailing
      // zeros is exact only for power-of-two sizes.
      auto capacity_code = config_.capacity_code
                               ? std::uint32_t{*config_.capacity_code}
                               : static_cast<std::uint32_t>(std::countr_zero(config_.flash_size));
      // Packed as the bytes arrive, maker first: 16 MiB reads as 0x1840C8.
      registers_[kSpiW0] = kGigaDevice | 0x40 << 8 | capacity_code << 16;
    }
    // Clients poll this bit to see the command finish. With spi_stuck it stays set, which lets
    // their timeout be tested.
    if (!config_.spi_stuck) registers_[kSpiCmd] = value & ~kSpiCmdUsr;  // done at once
  }
}

void LoaderSim::send(std::uint8_t op, const Reply& reply) {
  std::vector<std::uint8_t> body = reply.data;
  // status, error, two reserved bytes
  body.push_back(reply.error == 0 ? 0 : 1);
  body.push_back(reply.error);
  body.push_back(0);
  body.push_back(0);
  // The size includes the four status bytes: 4 for a bare answer, 36 for an MD5 with its 32 hex
  // digits.
  std::vector<std::uint8_t> packet = {0x01, op, static_cast<std::uint8_t>(body.size()),
                                      static_cast<std::uint8_t>(body.size() >> 8)};
  append_u32(packet, reply.value);
  packet.insert(packet.end(), body.begin(), body.end());
  std::vector<std::uint8_t> frame = {kEnd};
  for (std::uint8_t b : packet) {
    if (b == kEnd) {
      frame.push_back(kEsc);
      frame.push_back(kEscEnd);
    } else if (b == kEsc) {
      frame.push_back(kEsc);
      frame.push_back(kEscEsc);
    } else {
      frame.push_back(b);
    }
  }
  frame.push_back(kEnd);
  std::size_t done = 0;
  while (done < frame.size() && pty_->master() >= 0) {
    ssize_t n = ::write(pty_->master(), frame.data() + done, frame.size() - done);
    // Nothing was taken, so wait up to 20 ms for room and try again. Checking stop_ keeps a
    // terminal nobody reads from blocking the destructor's join.
    if (n <= 0) {
      pollfd pfd{pty_->master(), POLLOUT, 0};
      ::poll(&pfd, 1, 20);
      if (stop_) return;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace sim::romloader
