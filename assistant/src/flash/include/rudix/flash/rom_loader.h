#pragma once
// Client side of the ESP32-S3 serial ROM loader protocol: SLIP-framed requests and
// responses over an open serial port. Talks to the ROM itself (no RAM stub).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "rudix/device/serial.h"
#include "rudix/flash/slip.h"

namespace rudix::flash {

using device::Millis;

namespace op {
inline constexpr std::uint8_t kFlashBegin = 0x02;
inline constexpr std::uint8_t kFlashData = 0x03;
inline constexpr std::uint8_t kFlashEnd = 0x04;
inline constexpr std::uint8_t kSync = 0x08;
inline constexpr std::uint8_t kWriteReg = 0x09;
inline constexpr std::uint8_t kReadReg = 0x0A;
inline constexpr std::uint8_t kSpiSetParams = 0x0B;
inline constexpr std::uint8_t kSpiAttach = 0x0D;
inline constexpr std::uint8_t kChangeBaudrate = 0x0F;
inline constexpr std::uint8_t kFlashDeflBegin = 0x10;
inline constexpr std::uint8_t kFlashDeflData = 0x11;
inline constexpr std::uint8_t kFlashDeflEnd = 0x12;
inline constexpr std::uint8_t kSpiFlashMd5 = 0x13;
inline constexpr std::uint8_t kGetSecurityInfo = 0x14;
}  // namespace op

inline constexpr std::uint32_t kEsp32S3ChipId = 9;

// Registers of the ESP32-S3 that connecting touches.
namespace reg {
inline constexpr std::uint32_t kConsole = 0x3FCEF14C;  // which console the ROM talks on
inline constexpr std::uint32_t kConsoleUsbJtag = 4;    // ... USB-Serial/JTAG (3: USB-OTG)
// RTC watchdog (RTC_CNTL base 0x60008000): config word 0 and its write protection.
inline constexpr std::uint32_t kRtcWdtConfig0 = 0x60008098;
inline constexpr std::uint32_t kRtcWdtWriteProtect = 0x600080B0;
inline constexpr std::uint32_t kRtcWdtKey = 0x50D83AA1;
// Super watchdog: its config (bit 31 feeds it automatically) and write protection.
inline constexpr std::uint32_t kSwdConf = 0x600080B4;
inline constexpr std::uint32_t kSwdWriteProtect = 0x600080B8;
inline constexpr std::uint32_t kSwdKey = 0x8F1D312A;
inline constexpr std::uint32_t kSwdAutoFeed = 1u << 31;
}  // namespace reg
inline constexpr std::uint32_t kFlashBlockSize = 0x400;  // the ROM's flash write block
inline constexpr std::uint8_t kChecksumSeed = 0xEF;

// What went wrong, in the terms the flash service classifies.
struct LoaderError {
  enum class Kind : std::uint8_t {
    ChipDetect,        // the chip could not be identified
    ChipMismatch,      // it is not an ESP32-S3
    FlashUnsupported,  // the flash chip's id is not one we know
    Connection,        // no usable answer while connecting (sync, timeout, framing)
    Communication,     // the link failed after connecting
    Rejected,          // the loader answered a command with a failure status
  };
  Kind kind = Kind::Rejected;
  std::optional<device::SerialFailure> serial;  // set when a serial-port call failed
  std::string message;
};

template <typename T>
using LoaderResult = base::Result<T, LoaderError>;
using LoaderStatus = LoaderResult<device::Unit>;

struct LoaderTimeouts {
  Millis command{3000};
  Millis sync{100};
  Millis erase_per_mib{40000};  // the ROM erases the whole region when a write begins
  // The ROM answers a data block only once it is in flash: per MiB of the block's
  // data after inflating (a deflated 1 KiB of erased space can inflate to ~1 MiB).
  Millis write_per_mib{40000};
  Millis md5_per_mib{8000};
  int block_attempts = 3;  // a block that fails is sent again this often in all
  int connect_attempts = 7;
  int syncs_per_attempt = 5;
};

// Builds a request packet: 00, op, size (u16 LE), checksum (u32 LE), data.
std::vector<std::uint8_t> request_packet(std::uint8_t opcode, std::span<const std::uint8_t> data,
                                         std::uint32_t checksum = 0);
// Seed 0xEF, XOR of every byte.
std::uint32_t data_checksum(std::span<const std::uint8_t> data);

struct Response {
  std::uint8_t opcode = 0;
  std::uint32_t value = 0;
  std::vector<std::uint8_t> data;  // without the trailing status bytes
};

class RomLoader {
 public:
  using Progress = std::function<void(std::size_t done, std::size_t total)>;

  RomLoader(device::SerialPort& port, LoaderTimeouts timeouts = {});

  // Failures while connecting are Connection failures, later ones Communication.
  void set_connected(bool connected) { connected_ = connected; }

  // The USB-Serial/JTAG sequence on DTR/RTS that restarts the chip into the loader.
  LoaderStatus reset_into_loader();
  // The restart into the application: RTS pulse.
  LoaderStatus hard_reset();
  // Repeated SYNC until the loader answers: connect_attempts attempts of
  // syncs_per_attempt SYNCs each, every attempt after a reset into the loader when
  // asked to (a board on its USB-Serial/JTAG port).
  LoaderStatus sync(bool reset_each_attempt = false);

  LoaderResult<std::uint32_t> read_reg(std::uint32_t address);
  LoaderStatus write_reg(std::uint32_t address, std::uint32_t value,
                         std::uint32_t mask = 0xFFFFFFFF, std::uint32_t delay_us = 0);
  // The chip id from GET_SECURITY_INFO, or from the magic register on older ROMs.
  LoaderResult<std::uint32_t> chip_id();
  // Over USB-Serial/JTAG, stops the RTC watchdog and lets the super watchdog feed
  // itself; either would otherwise restart the chip in the middle of a long write.
  LoaderStatus tame_watchdogs_on_usb_jtag();
  LoaderStatus spi_attach();
  // The flash chip's JEDEC id (manufacturer, type, capacity code) read over SPI.
  LoaderResult<std::uint32_t> flash_id();
  LoaderStatus spi_set_params(std::uint32_t flash_size);
  LoaderStatus change_baud(int baud);

  // Writes `image` at `address`, deflate-compressed or block by block. Sends no
  // FLASH_END / FLASH_DEFL_END: those make the ROM leave the loader, and the MD5 check
  // still needs it.
  LoaderStatus write_flash(std::uint32_t address, std::span<const std::uint8_t> image,
                           bool compress, const Progress& progress);
  LoaderResult<std::array<std::uint8_t, 16>> flash_md5(std::uint32_t address, std::uint32_t size);

  // The command with its reply; status bytes are checked.
  LoaderResult<Response> command(std::uint8_t opcode, std::span<const std::uint8_t> data,
                                 std::uint32_t checksum, Millis timeout);

 private:
  LoaderError link_error(std::string message, std::optional<device::SerialFailure> serial = {});
  LoaderStatus send(std::uint8_t opcode, std::span<const std::uint8_t> data,
                    std::uint32_t checksum);
  LoaderResult<Response> receive(std::uint8_t opcode, Millis timeout);
  LoaderStatus lines(std::optional<bool> dtr, std::optional<bool> rts);
  LoaderStatus write_blocks(std::uint8_t data_op, std::span<const std::uint8_t> payload,
                            std::span<const std::size_t> written_per_block, bool pad,
                            const Progress& progress);
  void drain_sync_replies();
  void forget_input();

  device::SerialPort& port_;
  LoaderTimeouts timeouts_;
  SlipDecoder decoder_;
  std::vector<std::uint8_t> unread_;  // bytes read past the last reply
  bool connected_ = false;
};

// Flash size in bytes for a JEDEC id; nothing for a capacity code we do not know
// (the size is then unknown, which says nothing against the chip).
std::optional<std::uint32_t> flash_size_of(std::uint32_t jedec_id);

// How many bytes each `block`-sized piece of a zlib stream inflates to.
std::vector<std::size_t> inflated_block_sizes(std::span<const std::uint8_t> deflated,
                                              std::size_t block);

}  // namespace rudix::flash
