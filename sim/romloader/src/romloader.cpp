#include "sim/romloader/romloader.h"

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>

namespace sim::romloader {

namespace {

constexpr std::uint8_t kEnd = 0xC0, kEsc = 0xDB, kEscEnd = 0xDC, kEscEsc = 0xDD;

// Error codes the ROM puts in the second status byte.
constexpr std::uint8_t kInvalidMessage = 0x05;
constexpr std::uint8_t kFailedToAct = 0x06;
constexpr std::uint8_t kBadChecksum = 0x07;
constexpr std::uint8_t kFlashWriteError = 0x08;
constexpr std::uint8_t kReadLength = 0x0A;
constexpr std::uint8_t kDeflateError = 0x0B;

constexpr std::uint32_t kChipMagicReg = 0x40001000;
constexpr std::uint32_t kUartDevBufNo = 0x3FCEF14C;
constexpr std::uint32_t kSpiCmd = 0x60002000;
constexpr std::uint32_t kSpiUsr2 = 0x60002020;
constexpr std::uint32_t kSpiW0 = 0x60002058;
constexpr std::uint32_t kSpiCmdUsr = 1u << 18;
constexpr std::uint32_t kGigaDevice = 0xC8;

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

base::Result<std::unique_ptr<LoaderSim>> LoaderSim::start(LoaderConfig config) {
  auto pty = console::Pty::open();
  if (!pty.ok()) return pty.error();
  std::unique_ptr<LoaderSim> sim(new LoaderSim(std::move(pty.value()), config));
  sim->thread_ = std::thread([s = sim.get()] { s->serve(); });
  return sim;
}

LoaderSim::LoaderSim(std::unique_ptr<console::Pty> pty, LoaderConfig config)
    : pty_(std::move(pty)), config_(config), flash_(config.flash_size, 0xFF) {}

LoaderSim::~LoaderSim() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (inflating_) inflateEnd(&inflater_);
}

std::vector<std::uint8_t> LoaderSim::flash() const {
  std::lock_guard lk(mu_);
  return flash_;
}

std::map<std::uint32_t, std::uint32_t> LoaderSim::written_registers() const {
  std::lock_guard lk(mu_);
  return written_;
}

std::optional<std::uint32_t> LoaderSim::baud() const {
  std::lock_guard lk(mu_);
  return baud_;
}

std::uint32_t LoaderSim::data_blocks() const {
  std::lock_guard lk(mu_);
  return blocks_;
}

void LoaderSim::serve() {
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
    if (::poll(&pfd, 1, 20) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n && pty_->master() >= 0; ++i) {
      std::uint8_t b = buf[i];
      if (b == kEnd) {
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
  if (op == 0x08) {
    for (int i = 0; i < config_.sync_replies; ++i) send(op, Reply{});
    return;
  }
  Reply reply;
  {
    std::lock_guard lk(mu_);
    reply = dispatch(op, data, checksum);
    if ((op == 0x03 || op == 0x11) && reply.error == 0 && config_.hang_up_after_blocks &&
        blocks_ >= *config_.hang_up_after_blocks) {
      pty_->hang_up();  // unplugged mid-write: this block is never answered
      return;
    }
  }
  send(op, reply);
}

LoaderSim::Reply LoaderSim::dispatch(std::uint8_t op, const std::vector<std::uint8_t>& data,
                                     std::uint32_t checksum) {
  switch (op) {
    case 0x02: return begin_write(data, false);                 // FLASH_BEGIN
    case 0x03: return write_block(data, checksum, false);       // FLASH_DATA
    case 0x10: return begin_write(data, true);                  // FLASH_DEFL_BEGIN
    case 0x11: return write_block(data, checksum, true);        // FLASH_DEFL_DATA
    case 0x04:                                                  // FLASH_END
    case 0x12:                                                  // FLASH_DEFL_END
      writing_ = false;
      return Reply{};
    case 0x09:  // WRITE_REG: address, value, mask, delay
      if (data.size() != 16) return Reply{0, {}, kInvalidMessage};
      write_register(u32_at(data, 0), (read_register(u32_at(data, 0)) & ~u32_at(data, 8)) |
                                          (u32_at(data, 4) & u32_at(data, 8)));
      return Reply{};
    case 0x0A:  // READ_REG
      if (data.size() != 4) return Reply{0, {}, kInvalidMessage};
      return Reply{read_register(u32_at(data, 0)), {}, 0};
    case 0x0B:  // SPI_SET_PARAMS
      return data.size() == 24 ? Reply{} : Reply{0, {}, kInvalidMessage};
    case 0x0D:  // SPI_ATTACH
      return data.size() == 8 ? Reply{} : Reply{0, {}, kInvalidMessage};
    case 0x0F:  // CHANGE_BAUDRATE: new, old (0 to the ROM)
      if (data.size() != 8) return Reply{0, {}, kInvalidMessage};
      baud_ = u32_at(data, 0);
      return Reply{};
    case 0x13: return md5(data);  // SPI_FLASH_MD5
    case 0x14: {                  // GET_SECURITY_INFO
      Reply r;
      append_u32(r.data, 0);               // flags
      r.data.insert(r.data.end(), 8, 0);   // flash crypt count, 7 key purposes
      append_u32(r.data, config_.chip_id);
      append_u32(r.data, 0);               // API version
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
  if (u32_at(data, 8) == 0 || std::uint64_t{offset} + erase > flash_.size())
    return Reply{0, {}, kFailedToAct};
  std::fill(flash_.begin() + offset, flash_.begin() + offset + erase, 0xFF);
  cursor_ = offset;
  write_end_ = offset + erase;
  next_seq_ = 0;
  writing_ = true;
  if (inflating_) inflateEnd(&inflater_);
  inflating_ = false;
  if (deflated) {
    inflater_ = z_stream{};
    if (inflateInit(&inflater_) != Z_OK) return Reply{0, {}, kDeflateError};
    inflating_ = true;
  }
  return Reply{};
}

LoaderSim::Reply LoaderSim::write_block(const std::vector<std::uint8_t>& data, std::uint32_t checksum,
                                        bool deflated) {
  if (!writing_ || data.size() < 16 || deflated != inflating_) return Reply{0, {}, kFailedToAct};
  std::uint32_t len = u32_at(data, 0), seq = u32_at(data, 4);
  if (data.size() != 16 + len) return Reply{0, {}, kInvalidMessage};
  std::uint8_t sum = 0xEF;
  for (std::size_t i = 16; i < data.size(); ++i) sum ^= data[i];
  if (sum != checksum) return Reply{0, {}, kBadChecksum};
  if (seq != next_seq_) return Reply{0, {}, kFailedToAct};
  ++next_seq_;
  ++blocks_;
  if (!deflated) {
    if (std::uint64_t{cursor_} + len > flash_.size()) return Reply{0, {}, kFlashWriteError};
    std::copy(data.begin() + 16, data.end(), flash_.begin() + cursor_);
    cursor_ += len;
    return Reply{};
  }
  inflater_.next_in = const_cast<Bytef*>(data.data() + 16);
  inflater_.avail_in = len;
  std::uint8_t out[65536];
  while (inflater_.avail_in > 0) {
    inflater_.next_out = out;
    inflater_.avail_out = sizeof out;
    int r = inflate(&inflater_, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return Reply{0, {}, kDeflateError};
    std::size_t produced = sizeof out - inflater_.avail_out;
    if (std::uint64_t{cursor_} + produced > write_end_) return Reply{0, {}, kFlashWriteError};
    std::copy(out, out + produced, flash_.begin() + cursor_);
    cursor_ += static_cast<std::uint32_t>(produced);
    if (r == Z_STREAM_END || (r == Z_BUF_ERROR && produced == 0)) break;
  }
  return Reply{};
}

LoaderSim::Reply LoaderSim::md5(const std::vector<std::uint8_t>& data) {
  if (data.size() != 16) return Reply{0, {}, kInvalidMessage};
  std::uint32_t addr = u32_at(data, 0), size = u32_at(data, 4);
  if (std::uint64_t{addr} + size > flash_.size()) return Reply{0, {}, kReadLength};
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_Digest(flash_.data() + addr, size, digest, &len, EVP_md5(), nullptr);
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

std::uint32_t LoaderSim::read_register(std::uint32_t address) {
  if (address == kChipMagicReg) return config_.chip_id;
  if (address == kUartDevBufNo) return 4;  // the ROM talks over USB-Serial/JTAG
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

void LoaderSim::write_register(std::uint32_t address, std::uint32_t value) {
  written_[address] = value;
  registers_[address] = value;
  if (address == kSpiCmd && (value & kSpiCmdUsr)) {
    // A user command on the flash's SPI bus; the only one we answer is READ ID.
    if ((registers_[kSpiUsr2] & 0xFFFF) == 0x9F) {
      auto capacity_code = static_cast<std::uint32_t>(std::countr_zero(config_.flash_size));
      registers_[kSpiW0] = kGigaDevice | 0x40 << 8 | capacity_code << 16;
    }
    registers_[kSpiCmd] = value & ~kSpiCmdUsr;  // done at once
  }
}

void LoaderSim::send(std::uint8_t op, const Reply& reply) {
  std::vector<std::uint8_t> body = reply.data;
  // status, error, two reserved bytes
  body.push_back(reply.error == 0 ? 0 : 1);
  body.push_back(reply.error);
  body.push_back(0);
  body.push_back(0);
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
