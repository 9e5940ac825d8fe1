/*
 * Runs a private dbus-daemon and a fake-bluez as child processes and waits for each to print its
 * first line. The daemon's line is the bus address, which becomes fake-bluez's argument, so start
 * has to succeed before startFake. Teardown goes the other way: the fake, the daemon, then the
 * configuration file.
 */
#include "test_bus.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace sim::bluez {

namespace {

// Both programs answer within a few seconds even on a loaded machine.
constexpr int kStartLimitMs = 30000;

// One line of a child's output, without its newline.
base::Result<std::string> readLine(int fd, const std::string& what) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit restarts with each byte, so it bounds a silence, not the whole line.
    int n = ::poll(&p, 1, kStartLimitMs);
    if (n == 0) return base::Error(what + ": no answer");
    if (n < 0) return base::Error(what + ": poll failed");
    char c;
    // Reads one byte at a time so that nothing past the newline is taken from the pipe.
    ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return base::Error(what + ": ended before it was ready");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

// A session bus that lets everyone own and call everything, except (when asked)
// calls to org.bluez.
static std::string busConfig(bool refuseBluez) {
  std::string c =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:tmpdir=/tmp</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n";
  // The bus applies the mandatory context after the default one, so this deny overrides the
  // general allow above.
  if (refuseBluez) {
    c += "  <policy context=\"mandatory\">\n"
         "    <deny send_destination=\"org.bluez\"/>\n"
         "  </policy>\n";
  }
  return c + "</busconfig>\n";
}

base::Result<std::unique_ptr<TestBus>> TestBus::start(bool refuseBluez) {
  std::unique_ptr<TestBus> t(new TestBus());
  char path[] = "/tmp/test-bus-XXXXXX.conf";
  // 5 is the length of ".conf", the suffix kept while the X's in path are replaced.
  int fd = ::mkstemps(path, 5);
  if (fd < 0) return base::Error("bus configuration: cannot create a file");
  // Stored before the later steps that can fail, so that the destructor removes the file on those
  // early returns too.
  t->config_ = path;
  auto text = busConfig(refuseBluez);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return base::Error("bus configuration: cannot write " + t->config_);
  base::proc::Options o;
  o.pipeStdin = false;
  TRY(t->bus_,
      base::proc::Child::start("/usr/bin/dbus-daemon",
                               {"--config-file=" + t->config_, "--nofork", "--print-address"}, o));
  // The daemon picks its own socket name under /tmp, so the address is known only from this line.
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
  if (!config_.empty()) ::unlink(config_.c_str());
}

base::Status TestBus::startFake(const std::string& fakeBin,
                                const std::map<std::string, std::string>& env) {
  // The old process has to give up "org.bluez" before a new one requests it.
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
  // At most 100 waits of 100 ms, about 10 s for an orderly exit before the kill.
  for (int i = 0; i < 100 && !fake_->poll(); i++) ::usleep(100 * 1000);
  fake_->kill();  // no-op once it has exited
  fake_->wait();
  fake_.reset();
}

}  // namespace sim::bluez
