/*
 * Writes firmware over a serial port through the chip's ROM loader. Connecting opens the port and
 * hands out a session only after the loader has answered, the chip has proved to be an ESP32-S3
 * and its flash is set up. The session's write, verify and reset then share that one loader and
 * port. Loader failures are turned into application errors by classify, which for some serial
 * failures also needs to know whether the board's port is still listed.
 */
#include "rudix/flash/flasher.h"

#include <openssl/evp.h>

#include <algorithm>

namespace rudix::flash {

using error::AppError;
using error::ErrorKind;

namespace {

constexpr int kConnectBaud = 115200;
constexpr Millis kConnectTimeout{3000};

std::array<std::uint8_t, 16> md5_of(Image image) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int len = 0;
  EVP_Digest(image.data(), image.size(), digest.data(), &len, EVP_md5(), nullptr);
  return digest;
}

class SerialSession final : public FlashSession {
 public:
  SerialSession(std::shared_ptr<device::SystemPorts> ports, device::Board board,
                std::unique_ptr<device::SerialPort> port, SerialFlasherOptions options)
      : ports_(std::move(ports)),
        board_(std::move(board)),
        port_(std::move(port)),
        options_(options),
        loader_(*port_, options.timeouts) {}

  // The connect sequence after the port is open.
  error::Status open_loader() {
    // Without this reset, sync only sends SYNC requests, so a loader must already be listening.
    bool reset = options_.target == SerialFlasherOptions::Target::UsbBoard;
    if (auto st = loader_.sync(reset); !st.ok()) return fail_connecting(st.error());
    auto chip = loader_.chip_id();
    // Plain fail is enough: chip_id has already turned a refusal into ChipDetect, which ends as
    // UnsupportedChip.
    if (!chip.ok()) return fail(chip.error());
    if (chip.value() != kEsp32S3ChipId) {
      return fail(LoaderError{
          LoaderError::Kind::ChipMismatch, std::nullopt,
          "chip mismatch: expected ESP32-S3, found chip id " + std::to_string(chip.value())});
    }
    // A watchdog left running could restart the chip in the middle of a long write.
    if (auto st = loader_.tame_watchdogs_on_usb_jtag(); !st.ok())
      return fail_connecting(st.error());
    // Must come before flash_id, which talks to the flash chip over SPI.
    if (auto st = loader_.spi_attach(); !st.ok()) return fail_connecting(st.error());
    auto id = loader_.flash_id();
    if (!id.ok()) return fail_connecting(id.error());
    // An unknown capacity code leaves the size unknown; the loader is then told the
    // smallest flash our images need.
    auto size = flash_size_of(id.value());
    // For example, a capacity byte of 0x17 gives 1 << 23, or 8 MiB.
    if (size) capacity_ = *size;
    if (auto st = loader_.spi_set_params(size.value_or(kMinimumFlash)); !st.ok())
      return fail_connecting(st.error());
    if (options_.baud != kConnectBaud) {
      if (auto st = loader_.change_baud(options_.baud); !st.ok())
        return fail_connecting(st.error());
    }
    // From here a silent link counts as Communication, so it is reported as CableOrDisconnect and
    // no longer as BootloaderTimeout.
    loader_.set_connected(true);
    return error::ok();
  }

  std::optional<std::uint64_t> capacity() const override { return capacity_; }

  error::Status write(Image image, const WriteProgress& progress) override {
    if (progress) progress(0);
    auto st =
        loader_.write_flash(0, image, options_.compress, [&](std::size_t done, std::size_t total) {
          // Counts blocks sent, which are compressed ones when compress is on, so the percentage
          // follows the transfer, not the image bytes.
          if (progress) progress(percent_of(done, total));
        });
    if (!st.ok()) return fail(st.error());
    if (progress) progress(100);
    return error::ok();
  }

  error::Status verify(Image image) override {
    // The loader hashes what is in flash, already inflated, so the digest is compared with the
    // plain image even after a compressed write.
    auto flash = loader_.flash_md5(0, static_cast<std::uint32_t>(image.size()));
    if (!flash.ok()) return fail(flash.error());
    if (flash.value() != md5_of(image)) return error::fail(ErrorKind::FlashFailed);
    return error::ok();
  }

  error::Status reset() override {
    // A stale force-download bit would send the chip straight back into the loader.
    (void)loader_.write_reg(kRtcOption1Reg, 0);
    // The register write above has to come first, while the loader still takes commands. Its
    // failure does not stop the restart.
    if (options_.target == SerialFlasherOptions::Target::UsbBoard) {
      if (auto st = loader_.hard_reset(); !st.ok()) return fail(st.error());
    }
    return error::ok();
  }

 private:
  AppError fail(const LoaderError& e) {
    // The ports are listed only for a serial failure, since classify ignores the answer otherwise.
    bool listed = e.serial && ports_->listed(board_.port_id);
    return classify(e, listed);
  }
  // While connecting, a loader that refuses a setup command has not really come up
  // (it is not yet ours to flash): the same as no answer at all.
  AppError fail_connecting(LoaderError e) {
    // Turns what would be FlashFailed into BootloaderTimeout.
    if (e.kind == LoaderError::Kind::Rejected) e.kind = LoaderError::Kind::Connection;
    return fail(e);
  }

  std::shared_ptr<device::SystemPorts> ports_;
  device::Board board_;
  std::unique_ptr<device::SerialPort> port_;
  SerialFlasherOptions options_;
  // Keeps a reference to *port_, so it must stay declared after port_: it is then built later and
  // destroyed earlier.
  RomLoader loader_;
  std::optional<std::uint64_t> capacity_;
};

}  // namespace

// Rounds down and stops at 100: 1 of 3 gives 33. A total of 0 is taken as 1, which avoids dividing
// by zero.
int percent_of(std::size_t done, std::size_t total) {
  if (total < 2) total = 1;
  return static_cast<int>(std::min<std::size_t>(100, done * 100 / total));
}

AppError classify(const LoaderError& failure, bool still_listed) {
  switch (failure.kind) {
    case LoaderError::Kind::ChipDetect:
    case LoaderError::Kind::ChipMismatch:
    case LoaderError::Kind::FlashUnsupported:
      return AppError::make(ErrorKind::UnsupportedChip, failure.message);
    case LoaderError::Kind::Connection:
      // While connecting, the port is passed as not listed, whatever still_listed says.
      if (failure.serial)
        return AppError::make(device::serial_error(*failure.serial, false).kind, failure.message);
      return AppError::make(ErrorKind::BootloaderTimeout, failure.message);
    case LoaderError::Kind::Communication:
      if (failure.serial)
        return AppError::make(device::serial_error(*failure.serial, still_listed).kind,
                              failure.message);
      return AppError::make(ErrorKind::CableOrDisconnect, failure.message);
    case LoaderError::Kind::Rejected:
      break;
  }
  return AppError::make(ErrorKind::FlashFailed, failure.message);
}

SerialFlasher::SerialFlasher(std::shared_ptr<device::SystemPorts> ports,
                             SerialFlasherOptions options)
    : ports_(std::move(ports)), options_(options) {}

error::Result<std::unique_ptr<FlashSession>> SerialFlasher::connect(const device::Board& board) {
  TRY(auto port, ports_->open(board, device::PortSettings{kConnectBaud, kConnectTimeout}));
  auto session = std::make_unique<SerialSession>(ports_, board, std::move(port), options_);
  // On failure this returns early, and the session is destroyed together with the port it owns.
  TRY_STATUS(session->open_loader());
  return std::unique_ptr<FlashSession>(std::move(session));
}

}  // namespace rudix::flash
