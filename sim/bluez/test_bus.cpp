#include "test_bus.h"

#include <poll.h>
#include <unistd.h>

namespace sim::bluez {

namespace {

// Both programs answer within a few seconds even on a loaded machine.
constexpr int kStartLimitMs = 30000;

// One line of a child's output, without its newline.
base::Result<std::string> readLine(int fd, const std::string& what) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kStartLimitMs);
    if (n == 0) return base::Error(what + ": no answer");
    if (n < 0) return base::Error(what + ": poll failed");
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return base::Error(what + ": ended before it was ready");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

base::Result<std::unique_ptr<TestBus>> TestBus::start() {
  std::unique_ptr<TestBus> t(new TestBus());
  base::proc::Options o;
  o.pipeStdin = false;
  TRY(t->bus_, base::proc::Child::start("/usr/bin/dbus-daemon",
                                        {"--session", "--nofork", "--print-address"}, o));
  TRY(t->address_, readLine(t->bus_->stdoutFd(), "dbus-daemon"));
  if (t->address_.empty()) return base::Error("dbus-daemon printed no address");
  return t;
}

TestBus::~TestBus() {
  stopFake();
  if (bus_) {
    bus_->kill();
    bus_->wait();
  }
}

base::Status TestBus::startFake(const std::string& fakeBin,
                                const std::map<std::string, std::string>& env) {
  stopFake();
  base::proc::Options o;
  o.extraEnv = env;
  TRY(fake_, base::proc::Child::start(fakeBin, {address_}, o));
  TRY(auto ready, readLine(fake_->stdoutFd(), "fake-bluez"));
  if (ready != "ready") return base::Error("fake-bluez said " + ready);
  return base::Ok();
}

void TestBus::stopFake() {
  if (!fake_) return;
  fake_->closeStdin();  // it leaves the bus in order
  for (int i = 0; i < 100 && !fake_->poll(); i++) ::usleep(100 * 1000);
  fake_->kill();  // no-op once it has exited
  fake_->wait();
  fake_.reset();
}

}  // namespace sim::bluez
