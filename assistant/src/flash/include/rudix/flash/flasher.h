#pragma once
// Writing an image onto a board in its ROM loader: the Flasher/FlashSession interfaces
// the flash service uses, and SerialFlasher, our own ROM-loader client behind them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "rudix/device/board.h"
#include "rudix/device/system_ports.h"
#include "rudix/error/error.h"
#include "rudix/flash/rom_loader.h"

namespace rudix::flash {

using Image = std::span<const std::uint8_t>;
// A write percentage, 0..100.
using WriteProgress = std::function<void(int percent)>;

class FlashSession {
 public:
  virtual ~FlashSession() = default;
  // Flash size in bytes as the chip reports it; nothing when its flash id gives a
  // capacity code we do not know.
  virtual std::optional<std::uint64_t> capacity() const = 0;
  // Writes at flash address 0, reporting 0 first and 100 last.
  virtual error::Status write(Image image, const WriteProgress& progress) = 0;
  // Compares the loader's MD5 of the written range with the image's.
  virtual error::Status verify(Image image) = 0;
  // Restarts the chip into its normal boot.
  virtual error::Status reset() = 0;
};

class Flasher {
 public:
  virtual ~Flasher() = default;
  virtual error::Result<std::unique_ptr<FlashSession>> connect(const device::Board& board) = 0;
  // Whether this flasher writes simulated boards only, and so may be given a build's
  // labelled test image; a real board must never get one.
  virtual bool simulated() const = 0;
};

struct SerialFlasherOptions {
  // What is on the other end of the port. A USB board is reset into and out of its
  // loader with the USB-Serial/JTAG modem-line sequences and never gets a test image;
  // a simulated loader handed over by path (a pseudo-terminal, no modem lines) is
  // reset by nobody and takes anything.
  enum class Target { UsbBoard, SimulatedPort };
  Target target = Target::UsbBoard;
  int baud = 921600;
  bool compress = true;
  LoaderTimeouts timeouts;
};

class SerialFlasher final : public Flasher {
 public:
  explicit SerialFlasher(std::shared_ptr<device::SystemPorts> ports,
                         SerialFlasherOptions options = {});
  error::Result<std::unique_ptr<FlashSession>> connect(const device::Board& board) override;
  bool simulated() const override {
    return options_.target == SerialFlasherOptions::Target::SimulatedPort;
  }

 private:
  std::shared_ptr<device::SystemPorts> ports_;
  SerialFlasherOptions options_;
};

// The error kind of a loader failure; `still_listed` matters only for a port that
// vanished mid-transfer. The detail is the loader's message.
error::AppError classify(const LoaderError& failure, bool still_listed = false);

// Block progress as a percentage: done × 100 ÷ total, a total below 2 counting as 1,
// capped at 100.
int percent_of(std::size_t done, std::size_t total);

// The RTC option register whose bit 0 forces download boot; cleared before a reset.
inline constexpr std::uint32_t kRtcOption1Reg = 0x6000812C;
inline constexpr std::uint32_t kMinimumFlash = 8 * 1024 * 1024;

}  // namespace rudix::flash
