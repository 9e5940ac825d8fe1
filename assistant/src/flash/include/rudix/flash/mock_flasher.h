#pragma once
// The flasher of mock mode: plays the ROM loader of MockHardware's boards.

#include <memory>

#include "rudix/device/mock_hardware.h"
#include "rudix/flash/flasher.h"

namespace rudix::flash {

class MockFlasher final : public Flasher {
 public:
  explicit MockFlasher(std::shared_ptr<device::MockHardware> hardware);
  error::Result<std::unique_ptr<FlashSession>> connect(const device::Board& board) override;
  bool simulated() const override { return true; }

  static constexpr int kWriteSteps = 10;
  static constexpr std::chrono::milliseconds kStepTime{15};

 private:
  std::shared_ptr<device::MockHardware> hardware_;
};

}  // namespace rudix::flash
