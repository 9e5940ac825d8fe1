#pragma once
// Port enumeration that lists what the test says, as enumeration would for a
// board whose node is a pseudo-terminal.

#include <utility>
#include <vector>

#include "rudix/device/serial.h"

namespace rudix::device::testing {

class FixedPorts final : public PortEnumerator {
 public:
  explicit FixedPorts(std::vector<PortInfo> ports) : ports_(std::move(ports)) {}
  SerialResult<std::vector<PortInfo>> ports() override { return ports_; }
  // Tests change it to make boards vanish or appear.
  std::vector<PortInfo> ports_;
};

}  // namespace rudix::device::testing
