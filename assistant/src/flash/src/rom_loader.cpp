#include "rudix/flash/rom_loader.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/strings.h"

namespace rudix::flash {

namespace {

using Clock = std::chrono::steady_clock;
using device::SerialFailure;

constexpr std::uint32_t kMiB = 1024 * 1024;

// Registers used while connecting (ESP32-S3).
constexpr std::uint32_t kChipMagicReg = 0x40001000;  // reads the chip id on older ROMs

// SPI1, the controller wired to the flash chip.
constexpr std::uint32_t kSpiBase = 0x60002000;
constexpr std::uint32_t kSpiCmd = kSpiBase + 0x00;
constexpr std::uint32_t kSpiUsr = kSpiBase + 0x18;
constexpr std::uint32_t kSpiUsr2 = kSpiBase + 0x20;
constexpr std::uint32_t kSpiMosiDlen = kSpiBase + 0x24;
constexpr std::uint32_t kSpiMisoDlen = kSpiBase + 0x28;
constexpr std::uint32_t kSpiW0 = kSpiBase + 0x58;
constexpr std::uint32_t kSpiCmdUsr = 1u << 18;
constexpr std::uint32_t kSpiUsrCommand = 1u << 31;
constexpr std::uint32_t kSpiUsrMiso = 1u << 28;
constexpr std::uint8_t kSpiFlashReadId = 0x9F;
constexpr int kSpiPolls = 10;

constexpr Millis kResetStep{100};
constexpr Millis kBaudSettle{50};
constexpr std::size_t kReadChunk = 4096;
// One SYNC is answered by the ROM with eight replies.
constexpr int kExtraSyncReplies = 7;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : values) put_u32(out, v);
  return out;
}

std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

const char* rom_error_name(std::uint8_t code) {
  switch (code) {
    case 0x05:
      return "invalid message";
    case 0x06:
      return "failed to act";
    case 0x07:
      return "bad checksum";
    case 0x08:
      return "flash write error";
    case 0x09:
      return "flash read error";
    case 0x0A:
      return "read length error";
    case 0x0B:
      return "deflate error";
    default:
      return "unknown error";
  }
}

Millis scaled(Millis per_mib, std::size_t bytes, Millis floor) {
  auto t = Millis(static_cast<Millis::rep>(per_mib.count() * static_cast<double>(bytes) / kMiB));
  return std::max(t, floor);
}

}  // namespace

std::uint32_t data_checksum(std::span<const std::uint8_t> data) {
  std::uint8_t sum = kChecksumSeed;
  for (std::uint8_t b : data) sum ^= b;
  return sum;
}

std::vector<std::uint8_t> request_packet(std::uint8_t opcode, std::span<const std::uint8_t> data,
                                         std::uint32_t checksum) {
  std::vector<std::uint8_t> p;
  p.reserve(8 + data.size());
  p.push_back(0x00);
  p.push_back(opcode);
  p.push_back(static_cast<std::uint8_t>(data.size()));
  p.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  put_u32(p, checksum);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

std::optional<std::uint32_t> flash_size_of(std::uint32_t jedec_id) {
  std::uint32_t code = (jedec_id >> 16) & 0xFF;
  // Most vendors: 0x12..0x1C is 2^code bytes (256 KiB .. 256 MiB).
  if (code >= 0x12 && code <= 0x1C) return 1u << code;
  // Others count on from 0x20 for 64 MiB .. 256 MiB,
  if (code >= 0x20 && code <= 0x22) return 1u << (code - 0x20 + 26);
  // or use 0x32..0x3A for 256 KiB .. 64 MiB.
  if (code >= 0x32 && code <= 0x3A) return 1u << (code - 0x32 + 18);
  return std::nullopt;
}

std::vector<std::size_t> inflated_block_sizes(std::span<const std::uint8_t> deflated,
                                              std::size_t block) {
  std::vector<std::size_t> sizes;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return sizes;
  std::vector<std::uint8_t> out(256 * 1024);
  bool ended = false;
  for (std::size_t at = 0; at < deflated.size(); at += block) {
    std::size_t len = std::min(block, deflated.size() - at);
    z.next_in = const_cast<Bytef*>(deflated.data() + at);
    z.avail_in = static_cast<uInt>(len);
    std::size_t produced = 0;
    while (!ended && z.avail_in > 0) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int r = inflate(&z, Z_NO_FLUSH);
      produced += out.size() - z.avail_out;
      if (r == Z_STREAM_END)
        ended = true;
      else if (r != Z_OK)
        break;  // not our stream to judge: the loader will say
    }
    // Output still held back once the input is used up comes with this block.
    while (!ended) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int r = inflate(&z, Z_NO_FLUSH);
      std::size_t more = out.size() - z.avail_out;
      produced += more;
      if (r == Z_STREAM_END) ended = true;
      if (more == 0 || (r != Z_OK && r != Z_STREAM_END)) break;
    }
    sizes.push_back(produced);
  }
  inflateEnd(&z);
  return sizes;
}

RomLoader::RomLoader(device::SerialPort& port, LoaderTimeouts timeouts)
    : port_(port), timeouts_(timeouts) {}

LoaderError RomLoader::link_error(std::string message, std::optional<SerialFailure> serial) {
  return LoaderError{connected_ ? LoaderError::Kind::Communication : LoaderError::Kind::Connection,
                     std::move(serial), std::move(message)};
}

LoaderStatus RomLoader::send(std::uint8_t opcode, std::span<const std::uint8_t> data,
                             std::uint32_t checksum) {
  auto frame = slip_encode(request_packet(opcode, data, checksum));
  auto st = port_.write(frame, timeouts_.command);
  if (!st.ok()) return link_error("serial write failed: " + st.error().message, st.error());
  return device::Unit{};
}

LoaderResult<Response> RomLoader::receive(std::uint8_t opcode, Millis timeout) {
  const auto until = Clock::now() + timeout;
  std::vector<std::uint8_t> chunk;
  for (;;) {
    if (unread_.empty()) {
      auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
      if (left.count() <= 0)
        return link_error("timed out waiting for the reply to command " + hex8(opcode));
      chunk.resize(kReadChunk);
      auto n = port_.read(chunk, left);
      if (!n.ok()) return link_error("serial read failed: " + n.error().message, n.error());
      chunk.resize(n.value());
    } else {
      chunk = std::move(unread_);
      unread_.clear();
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      auto packet = decoder_.push(chunk[i]);
      if (!packet) continue;
      // Anything that is not our reply (boot text, a late reply to an earlier
      // SYNC) is skipped.
      if (packet->size() < 8 || (*packet)[0] != 0x01 || (*packet)[1] != opcode) continue;
      // Several replies can arrive in one read (the ROM answers SYNC eight times):
      // what follows this one belongs to the next receive.
      unread_.assign(chunk.begin() + static_cast<long>(i + 1), chunk.end());
      std::size_t size =
          static_cast<std::size_t>((*packet)[2]) | static_cast<std::size_t>((*packet)[3]) << 8;
      if (packet->size() < 8 + size || size < 2)
        return link_error("malformed reply to command " + hex8(opcode));
      Response r;
      r.opcode = opcode;
      r.value = get_u32(*packet, 4);
      // The S3 ROM ends each reply with four status bytes: status, error, 2 reserved.
      std::size_t status_len = size >= 4 ? 4 : 2;
      std::uint8_t status = (*packet)[8 + size - status_len];
      std::uint8_t err = (*packet)[8 + size - status_len + 1];
      if (status != 0) {
        return LoaderError{LoaderError::Kind::Rejected, std::nullopt,
                           "loader refused command " + hex8(opcode) + ": " + rom_error_name(err) +
                               " (" + hex8(err) + ")"};
      }
      r.data.assign(packet->begin() + 8,
                    packet->begin() + 8 + static_cast<long>(size - status_len));
      return r;
    }
    if (decoder_.take_framing_error())
      return link_error("invalid SLIP escape in reply to command " + hex8(opcode));
  }
}

LoaderResult<Response> RomLoader::command(std::uint8_t opcode, std::span<const std::uint8_t> data,
                                          std::uint32_t checksum, Millis timeout) {
  if (auto st = send(opcode, data, checksum); !st.ok()) return st.error();
  return receive(opcode, timeout);
}

LoaderStatus RomLoader::lines(std::optional<bool> dtr, std::optional<bool> rts) {
  if (dtr) {
    if (auto st = port_.set_dtr(*dtr); !st.ok())
      return link_error("set DTR: " + st.error().message, st.error());
  }
  if (rts) {
    if (auto st = port_.set_rts(*rts); !st.ok())
      return link_error("set RTS: " + st.error().message, st.error());
  }
  return device::Unit{};
}

// The USB-Serial/JTAG bridge reads the DTR/RTS pair as boot strap and reset: (1, 0)
// asks for download boot, (0, 1) holds the chip in reset, (0, 0) drops the request.
// Opening the port leaves (1, 1). The sequence is the reference flasher's: each step
// moves one line so that the pair passes (0, 1) only once, with download asked.
LoaderStatus RomLoader::reset_into_loader() {
  // Idle. RTS goes first: DTR first would pass (0, 1), a reset into the firmware.
  LoaderStatus st = lines(std::nullopt, false);
  if (st.ok()) st = lines(false, std::nullopt);
  if (!st.ok()) return st;
  port_.hold(kResetStep);
  if (st = lines(true, std::nullopt); !st.ok()) return st;  // (1, 0): download boot asked
  port_.hold(kResetStep);
  // Into reset through (1, 1): through (0, 0) the request would be dropped.
  if (st = lines(std::nullopt, true); !st.ok()) return st;
  if (st = lines(false, std::nullopt); !st.ok()) return st;
  port_.hold(kResetStep);
  return lines(std::nullopt, false);  // (0, 0): out of reset, into the loader
}

LoaderStatus RomLoader::hard_reset() {
  LoaderStatus st = lines(std::nullopt, true);
  if (!st.ok()) return st;
  port_.hold(kResetStep);
  return lines(std::nullopt, false);
}

void RomLoader::forget_input() {
  (void)port_.discard_input();  // a failing port shows up in the next command anyway
  unread_.clear();
  decoder_ = SlipDecoder{};
}

void RomLoader::drain_sync_replies() {
  for (int i = 0; i < kExtraSyncReplies; ++i) {
    if (!receive(op::kSync, timeouts_.sync).ok()) return;
  }
}

LoaderStatus RomLoader::sync(bool reset_each_attempt) {
  std::vector<std::uint8_t> payload = {0x07, 0x07, 0x12, 0x20};
  payload.insert(payload.end(), 32, 0x55);
  for (int attempt = 0; attempt < timeouts_.connect_attempts; ++attempt) {
    if (auto st = port_.discard_input(); !st.ok())
      return link_error("discard input: " + st.error().message, st.error());
    unread_.clear();
    decoder_ = SlipDecoder{};
    // A reset that did not take is not made good by more SYNCs: each attempt
    // starts with its own.
    if (reset_each_attempt) {
      if (auto st = reset_into_loader(); !st.ok()) return st;
    }
    for (int i = 0; i < timeouts_.syncs_per_attempt; ++i) {
      auto r = command(op::kSync, payload, 0, timeouts_.sync);
      if (r.ok()) {
        drain_sync_replies();
        return device::Unit{};
      }
      if (r.error().serial) return r.error();  // the port itself failed: no point retrying
    }
  }
  return link_error("failed to connect: no reply to SYNC");
}

LoaderResult<std::uint32_t> RomLoader::read_reg(std::uint32_t address) {
  auto r = command(op::kReadReg, words({address}), 0, timeouts_.command);
  if (!r.ok()) return r.error();
  return r.value().value;
}

LoaderStatus RomLoader::write_reg(std::uint32_t address, std::uint32_t value, std::uint32_t mask,
                                  std::uint32_t delay_us) {
  auto r = command(op::kWriteReg, words({address, value, mask, delay_us}), 0, timeouts_.command);
  if (!r.ok()) return r.error();
  return device::Unit{};
}

LoaderResult<std::uint32_t> RomLoader::chip_id() {
  auto info = command(op::kGetSecurityInfo, {}, 0, timeouts_.command);
  if (info.ok() && info.value().data.size() >= 20) return get_u32(info.value().data, 12);
  if (!info.ok() && info.error().kind != LoaderError::Kind::Rejected) {
    LoaderError e = info.error();
    if (!e.serial) e.kind = LoaderError::Kind::ChipDetect;
    e.message = "chip detection failed: " + e.message;
    return e;
  }
  // Older ROMs lack the chip id in the security info: the magic register tells.
  auto magic = read_reg(kChipMagicReg);
  if (!magic.ok()) {
    LoaderError e = magic.error();
    if (!e.serial) e.kind = LoaderError::Kind::ChipDetect;
    e.message = "chip detection failed: " + e.message;
    return e;
  }
  return magic.value();
}

LoaderStatus RomLoader::tame_watchdogs_on_usb_jtag() {
  auto console = read_reg(reg::kConsole);
  if (!console.ok()) return console.error();
  if ((console.value() & 0xFF) != reg::kConsoleUsbJtag) return device::Unit{};
  // RTC watchdog off, between unlocking and locking its registers again.
  for (auto [address, value] : {std::pair{reg::kRtcWdtWriteProtect, reg::kRtcWdtKey},
                                {reg::kRtcWdtConfig0, 0u},
                                {reg::kRtcWdtWriteProtect, 0u}}) {
    if (auto st = write_reg(address, value); !st.ok()) return st;
  }
  // The super watchdog cannot be stopped, only told to feed itself.
  if (auto st = write_reg(reg::kSwdWriteProtect, reg::kSwdKey); !st.ok()) return st;
  auto conf = read_reg(reg::kSwdConf);
  if (!conf.ok()) return conf.error();
  if (auto st = write_reg(reg::kSwdConf, conf.value() | reg::kSwdAutoFeed); !st.ok()) return st;
  return write_reg(reg::kSwdWriteProtect, 0);
}

LoaderStatus RomLoader::spi_attach() {
  std::vector<std::uint8_t> payload(8, 0);
  auto r = command(op::kSpiAttach, payload, 0, timeouts_.command);
  if (!r.ok()) return r.error();
  return device::Unit{};
}

LoaderResult<std::uint32_t> RomLoader::flash_id() {
  auto old_usr = read_reg(kSpiUsr);
  if (!old_usr.ok()) return old_usr.error();
  auto old_usr2 = read_reg(kSpiUsr2);
  if (!old_usr2.ok()) return old_usr2.error();
  const std::uint32_t read_bits = 24;  // manufacturer, memory type, capacity
  for (auto [reg, value] : {std::pair{kSpiMosiDlen, 0u},
                            {kSpiMisoDlen, read_bits - 1},
                            {kSpiUsr, kSpiUsrCommand | kSpiUsrMiso},
                            {kSpiUsr2, (7u << 28) | kSpiFlashReadId},
                            {kSpiW0, 0u},
                            {kSpiCmd, kSpiCmdUsr}}) {
    if (auto st = write_reg(reg, value); !st.ok()) return st.error();
  }
  bool done = false;
  for (int i = 0; i < kSpiPolls && !done; ++i) {
    auto cmd = read_reg(kSpiCmd);
    if (!cmd.ok()) return cmd.error();
    done = (cmd.value() & kSpiCmdUsr) == 0;
  }
  // The loader did not run the command: a link or loader problem, not the flash chip's.
  if (!done) return link_error("SPI flash command did not complete");
  auto id = read_reg(kSpiW0);
  if (!id.ok()) return id.error();
  if (auto st = write_reg(kSpiUsr, old_usr.value()); !st.ok()) return st.error();
  if (auto st = write_reg(kSpiUsr2, old_usr2.value()); !st.ok()) return st.error();
  return id.value() & 0xFFFFFF;
}

LoaderStatus RomLoader::spi_set_params(std::uint32_t flash_size) {
  auto r = command(op::kSpiSetParams, words({0, flash_size, 64 * 1024, 4 * 1024, 256, 0xFFFF}), 0,
                   timeouts_.command);
  if (!r.ok()) return r.error();
  return device::Unit{};
}

LoaderStatus RomLoader::change_baud(int baud) {
  auto r = command(op::kChangeBaudrate, words({static_cast<std::uint32_t>(baud), 0}), 0,
                   timeouts_.command);
  if (!r.ok()) return r.error();
  if (auto st = port_.set_baud(baud); !st.ok())
    return link_error("set baud rate: " + st.error().message, st.error());
  std::this_thread::sleep_for(kBaudSettle);
  if (auto st = port_.discard_input(); !st.ok())
    return link_error("discard input: " + st.error().message, st.error());
  unread_.clear();  // read at the old rate: noise now
  decoder_ = SlipDecoder{};
  return device::Unit{};
}

LoaderStatus RomLoader::write_blocks(std::uint8_t data_op, std::span<const std::uint8_t> payload,
                                     std::span<const std::size_t> written_per_block, bool pad,
                                     const Progress& progress) {
  const auto blocks = static_cast<std::uint32_t>(written_per_block.size());
  std::vector<std::uint8_t> data;
  for (std::uint32_t seq = 0; seq < blocks; ++seq) {
    std::size_t at = static_cast<std::size_t>(seq) * kFlashBlockSize;
    std::size_t len = std::min<std::size_t>(kFlashBlockSize, payload.size() - at);
    std::vector<std::uint8_t> block(payload.begin() + static_cast<long>(at),
                                    payload.begin() + static_cast<long>(at + len));
    if (pad) block.resize(kFlashBlockSize, 0xFF);  // plain writes are whole blocks
    data = words({static_cast<std::uint32_t>(block.size()), seq, 0, 0});
    data.insert(data.end(), block.begin(), block.end());
    const Millis timeout =
        scaled(timeouts_.write_per_mib, written_per_block[seq], timeouts_.command);
    LoaderResult<Response> r = link_error("block not sent");
    for (int attempt = 0; attempt < std::max(1, timeouts_.block_attempts); ++attempt) {
      if (attempt > 0) forget_input();  // a late answer to the failed try must not count
      r = command(data_op, data, data_checksum(block), timeout);
      if (r.ok() || r.error().serial) break;  // a failed port does not get better
    }
    if (!r.ok()) {
      LoaderError e = r.error();
      e.message =
          "block " + std::to_string(seq + 1) + " of " + std::to_string(blocks) + ": " + e.message;
      return e;
    }
    if (progress) progress(seq + 1, blocks);
  }
  return device::Unit{};
}

LoaderStatus RomLoader::write_flash(std::uint32_t address, std::span<const std::uint8_t> image,
                                    bool compress, const Progress& progress) {
  const auto size = static_cast<std::uint32_t>(image.size());
  const std::uint32_t erase_blocks = (size + kFlashBlockSize - 1) / kFlashBlockSize;
  const Millis erase_timeout = scaled(timeouts_.erase_per_mib, size, timeouts_.command);

  std::vector<std::uint8_t> payload;
  std::span<const std::uint8_t> body = image;
  if (compress) {
    uLongf bound = compressBound(size);
    payload.resize(bound);
    if (compress2(payload.data(), &bound, image.data(), size, Z_BEST_COMPRESSION) != Z_OK)
      return LoaderError{LoaderError::Kind::Rejected, std::nullopt, "compressing the image failed"};
    payload.resize(bound);
    body = payload;
  }
  const auto blocks =
      static_cast<std::uint32_t>((body.size() + kFlashBlockSize - 1) / kFlashBlockSize);
  // What each block puts into flash decides how long the ROM takes to answer it.
  std::vector<std::size_t> written = compress ? inflated_block_sizes(body, kFlashBlockSize)
                                              : std::vector<std::size_t>(blocks, kFlashBlockSize);
  written.resize(blocks, kFlashBlockSize);
  // The ROM erases whole blocks of the uncompressed size when a write begins.
  const std::uint32_t erase_size = compress ? erase_blocks * kFlashBlockSize : size;
  auto begin = command(compress ? op::kFlashDeflBegin : op::kFlashBegin,
                       words({erase_size, blocks, kFlashBlockSize, address, 0}), 0, erase_timeout);
  if (!begin.ok()) return begin.error();
  // The ROM writes every block before answering it, so nothing is left to finish; an
  // _END would make it leave the loader before the MD5 check.
  return write_blocks(compress ? op::kFlashDeflData : op::kFlashData, body, written, !compress,
                      progress);
}

LoaderResult<std::array<std::uint8_t, 16>> RomLoader::flash_md5(std::uint32_t address,
                                                                std::uint32_t size) {
  auto r = command(op::kSpiFlashMd5, words({address, size, 0, 0}), 0,
                   scaled(timeouts_.md5_per_mib, size, timeouts_.command));
  if (!r.ok()) return r.error();
  std::array<std::uint8_t, 16> digest{};
  const auto& d = r.value().data;
  if (d.size() == 16) {  // raw bytes
    std::copy(d.begin(), d.end(), digest.begin());
    return digest;
  }
  if (d.size() == 32) {  // the ROM answers in hex text
    auto bytes =
        base::hexDecode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    if (bytes && bytes->size() == 16) {
      std::copy(bytes->begin(), bytes->end(), digest.begin());
      return digest;
    }
  }
  return link_error("malformed MD5 reply");
}

}  // namespace rudix::flash
