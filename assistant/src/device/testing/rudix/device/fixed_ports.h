#pragma once
// Port enumeration that lists what the test says, as enumeration would for a
// board whose node is a pseudo-terminal.

#include <string>
#include <utility>
#include <vector>

#include "rudix/device/board.h"
#include "rudix/device/serial.h"

namespace rudix::device::testing {

class FixedPorts final : public PortEnumerator {
 public:
  explicit FixedPorts(std::vector<PortInfo> ports) : ports_(std::move(ports)) {}
  SerialResult<std::vector<PortInfo>> ports() override { return ports_; }
  // Tests change it to make boards vanish or appear.
  std::vector<PortInfo> ports_;
};

// A port at `path` as a board running its firmware shows up.
inline PortInfo running_port(const std::string& path) {
  return PortInfo{path, true, kEspressifVid, kRunningPid, "a0b1c2d3e4f5", "Orvena"};
}

}  // namespace rudix::device::testing
