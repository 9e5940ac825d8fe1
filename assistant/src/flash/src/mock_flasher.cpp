/*
 * Stands in for a real ROM loader by playing connect, write, verify and reset against the shared
 * mock hardware. The scenario name decides whether connecting fails or the flash looks too small,
 * and the hardware decides whether a write is cut off. Sessions keep a share of the hardware and a
 * copy of the board.
 */
#include "rudix/flash/mock_flasher.h"

#include <thread>

namespace rudix::flash {

using error::ErrorKind;

namespace {

class MockSession final : public FlashSession {
 public:
  MockSession(std::shared_ptr<device::MockHardware> hardware, device::Board board,
              std::uint64_t capacity)
      : hardware_(std::move(hardware)), board_(std::move(board)), capacity_(capacity) {}

  std::optional<std::uint64_t> capacity() const override { return capacity_; }

  error::Status write(Image, const WriteProgress& progress) override {
    // Steps 0 to 10 inclusive report 0, 10, ... 100, with ten sleeps of 15 ms between them, about
    // 150 ms in all.
    for (int step = 0; step <= MockFlasher::kWriteSteps; ++step) {
      // Comes before the report of step 5, so a dropped write has 40 as its last percentage.
      if (step == MockFlasher::kWriteSteps / 2 && hardware_->drop_once(board_))
        return error::AppError::make(ErrorKind::CableOrDisconnect, "device disconnected");
      if (progress) progress(step * 100 / MockFlasher::kWriteSteps);
      if (step < MockFlasher::kWriteSteps) std::this_thread::sleep_for(MockFlasher::kStepTime);
    }
    return error::ok();
  }
  error::Status verify(Image) override { return error::ok(); }
  error::Status reset() override {
    hardware_->reset(board_);
    return error::ok();
  }

 private:
  std::shared_ptr<device::MockHardware> hardware_;
  device::Board board_;
  std::uint64_t capacity_;
};

}  // namespace

MockFlasher::MockFlasher(std::shared_ptr<device::MockHardware> hardware)
    : hardware_(std::move(hardware)) {}

error::Result<std::unique_ptr<FlashSession>> MockFlasher::connect(const device::Board& board) {
  // A connection failure from the hardware takes precedence over the chip scenario below.
  TRY_STATUS(hardware_->connect(board));
  const std::string& scenario = hardware_->scenario();
  if (scenario == "wrong-chip")
    return error::AppError::make(ErrorKind::UnsupportedChip,
                                 "chip mismatch: expected ESP32-S3, found ESP32-C3");
  // 4 MiB is below kMinimumFlash, so the flash service refuses the board before writing; 8 MiB
  // equals the minimum and passes.
  std::uint64_t capacity = scenario == "small-flash" ? 4u << 20 : 8u << 20;
  return std::unique_ptr<FlashSession>(std::make_unique<MockSession>(hardware_, board, capacity));
}

}  // namespace rudix::flash
