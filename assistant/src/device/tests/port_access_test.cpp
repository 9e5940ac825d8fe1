// Who may open a serial port: one program at a time, and a user the device node's
// permissions keep out is told so rather than that another program holds the port.
// The ports are pseudo-terminals; the firmware console simulator answers on them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rudix/device/fixed_ports.h"
#include "rudix/device/system_ports.h"
#include "sim/console/console.h"

namespace rudix::device {
namespace {

using error::ErrorKind;
using sim::console::ConsoleSim;
using testing::FixedPorts;
using testing::running_port;

// The user nobody: no group that owns a tty, no capability to pass permissions.
constexpr uid_t kNobody = 65534;

std::unique_ptr<SystemPorts> ports_for(const std::string& path) {
  return std::make_unique<SystemPorts>(
      std::make_shared<FixedPorts>(std::vector{running_port(path)}), termios_opener(),
      ConsoleTiming{Millis{300}, Millis{1}});
}

// The kind of error reading the board's link ends with when run by the user nobody
// (root passes every permission check, so the test drops to nobody in a child
// process); -1 when it succeeds, -2 when the child could not become nobody.
int hid_mode_kind_as_nobody(const std::string& path) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(254);
    auto ports = ports_for(path);
    auto link = ports->hid_mode(*candidate(running_port(path)), std::nullopt);
    ::_exit(link.ok() ? 255 : static_cast<int>(link.error().kind));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -3;
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code == 254 ? -2 : code;
}

TEST(PortAccess, SecondOpenerIsRefusedAtOnceAsBusy) {
  auto sim = ConsoleSim::start({.hidm = "usb"});
  ASSERT_TRUE(sim.ok());
  const std::string path = sim.value()->path();
  auto first = termios_opener()->open(path, {});
  ASSERT_TRUE(first.ok()) << first.error().message;

  auto second = termios_opener()->open(path, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(serial_error(second.error(), true).kind, ErrorKind::PortBusy) << second.error().message;
  // Through the port watcher: the console is never spoken to while another holds it.
  auto ports = ports_for(path);
  auto board = *candidate(running_port(path));
  auto link = ports->hid_mode(board, std::nullopt);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind, ErrorKind::PortBusy);
  EXPECT_TRUE(sim.value()->commands().empty());

  // Once the holder lets go, the port opens again.
  first.value().reset();
  auto again = ports->hid_mode(board, std::nullopt);
  ASSERT_TRUE(again.ok()) << error::to_json_text(again.error());
  EXPECT_EQ(*again, Link::Usb);
}

TEST(PortAccess, PermissionAndExclusiveHoldAreToldApart) {
  auto sim = ConsoleSim::start({});
  ASSERT_TRUE(sim.ok());
  const std::string path = sim.value()->path();
  struct Case {
    const char* name;
    mode_t mode;
    bool held;  // this process holds the port open
    int kind;
  } cases[] = {
      // Not in the group that owns the device node (dialout on most Linux systems).
      {"node not open to this user", 0600, false, static_cast<int>(ErrorKind::PortPermission)},
      // Open to all, but another program holds it exclusively: plain open fails.
      {"held by another program", 0666, true, static_cast<int>(ErrorKind::PortBusy)},
      {"open to all and free", 0666, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::unique_ptr<SerialPort> holder;
    if (c.held) {
      auto opened = termios_opener()->open(path, {});
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      holder = std::move(opened.value());
    }
    EXPECT_EQ(hid_mode_kind_as_nobody(path), c.kind);
  }
}

}  // namespace
}  // namespace rudix::device
