#pragma once
// A pseudo-terminal standing in for a USB serial port: the simulator keeps the master
// side, the code under test opens `path()` like any serial device.

#include <memory>
#include <string>

#include "base/result.h"

namespace sim::console {

class Pty {
 public:
  static base::Result<std::unique_ptr<Pty>> open();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& path() const { return path_; }
  // Closes the master: the other side sees the device vanish, as with a pulled cable.
  void hang_up();

 private:
  Pty() = default;
  int master_ = -1;
  // Held open so that the master stays readable while clients open and close the port.
  int slave_ = -1;
  std::string path_;
};

}  // namespace sim::console
