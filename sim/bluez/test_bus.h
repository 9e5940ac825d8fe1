#pragma once
// For tests and benchmarks: a private D-Bus bus (dbus-daemon --session) with
// fake-bluez on it, both ended with this object.

#include <map>
#include <memory>
#include <string>

#include "base/process.h"

namespace sim::bluez {

class TestBus {
 public:
  // Starts the bus; fake-bluez is started separately so a test can restart it with
  // other settings on the same bus. With refuseBluez the bus's policy denies every
  // call to org.bluez, as the system bus does for a user Bluetooth is not allowed to.
  static base::Result<std::unique_ptr<TestBus>> start(bool refuseBluez = false);
  ~TestBus();

  const std::string& address() const { return address_; }

  // Starts (or restarts) fake-bluez with these environment settings added and waits
  // until it answers on the bus.
  base::Status startFake(const std::string& fakeBin, const std::map<std::string, std::string>& env);
  void stopFake();

 private:
  TestBus() = default;
  std::unique_ptr<base::proc::Child> bus_, fake_;
  std::string address_;
  std::string config_;  // the bus's configuration file, removed with us
};

}  // namespace sim::bluez
