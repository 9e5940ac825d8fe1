#pragma once
// The simulated ESP32-S3 as the flash service sees it: in its ROM loader on the
// simulator's port until the flasher resets it (writes the RTC option register),
// then running under another port.

#include <optional>
#include <utility>
#include <vector>

#include "rudix/device/port_watcher.h"
#include "rudix/flash/flasher.h"
#include "sim/romloader/romloader.h"

namespace rudix::flash::testing {

class SimulatedBoard final : public device::PortWatcher {
 public:
  SimulatedBoard(const sim::romloader::LoaderSim& sim, device::Board loader)
      : sim_(sim), loader_(std::move(loader)) {}
  error::Result<std::vector<device::Board>> list() override {
    if (!sim_.written_registers().contains(kRtcOption1Reg)) return std::vector{loader_};
    device::Board running = loader_;
    running.port_id += "-running";
    running.pid = device::kRunningPid;
    running.mode = device::Mode::Running;
    return std::vector{running};
  }
  error::Result<device::Link> hid_mode(const device::Board&, std::optional<device::Link>) override {
    return error::fail(error::ErrorKind::NoDevice);
  }
  error::Status touch(const device::Board&) override {
    return error::fail(error::ErrorKind::NoDevice);
  }

 private:
  const sim::romloader::LoaderSim& sim_;
  device::Board loader_;
};

}  // namespace rudix::flash::testing
