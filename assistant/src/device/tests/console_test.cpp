// The console dialogue and SystemPorts' port-level operations against the simulated
// firmware console on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "rudix/device/fixed_ports.h"
#include "rudix/device/system_ports.h"
#include "sim/console/console.h"

namespace rudix::device {
namespace {

using error::ErrorKind;
using sim::console::ConsoleConfig;
using sim::console::ConsoleSim;
using testing::FixedPorts;
using testing::running_port;

// Bounds the wait in cases where no acceptable answer arrives, so those tests end quickly.
constexpr Millis kShortDeadline{300};

// Members are destroyed in reverse order, so the SystemPorts goes before the simulator whose
// terminal it uses. The port list is shared with it, which lets a test change what is enumerated
// after start.
struct Fixture {
  std::unique_ptr<ConsoleSim> sim;
  std::shared_ptr<FixedPorts> ports;
  std::unique_ptr<SystemPorts> system;
  Board board;
};

Fixture start(ConsoleConfig config) {
  auto sim = ConsoleSim::start(std::move(config));
  EXPECT_TRUE(sim.ok());
  Fixture f;
  f.sim = std::move(sim.value());
  f.ports = std::make_shared<FixedPorts>(std::vector{running_port(f.sim->path())});
  f.system = std::make_unique<SystemPorts>(f.ports, termios_opener(),
                                           ConsoleTiming{kShortDeadline, Millis{1}});
  // The board comes from the same entry the enumerator lists, so it names the simulator's terminal
  // until a test alters the list.
  f.board = *candidate(f.ports->ports_[0]);
  return f;
}

// Passing nullopt as the wanted link only asks; the recorded commands prove that no hidmode was
// sent.
TEST(HidMode, ReadsTheLinkAndSendsNothingElse) {
  auto f = start({.hidm = "ble"});
  auto link = f.system->hid_mode(f.board, std::nullopt);
  ASSERT_TRUE(link.ok()) << error::to_json_text(link.error());
  EXPECT_EQ(*link, Link::Ble);
  EXPECT_EQ(f.sim->commands(), std::vector<std::string>{"status"});
}

TEST(HidMode, SameLinkWantedNeedsNoSwitch) {
  auto f = start({.hidm = "usb"});
  auto link = f.system->hid_mode(f.board, Link::Usb);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(f.sim->commands(), std::vector<std::string>{"status"});
}

// The result is the link before the switch, useful for restoring it later: Usb is returned
// although the simulator ends up on ble.
TEST(HidMode, SwitchReturnsTheOldLink) {
  auto f = start({.hidm = "usb", .log_lines = 3});
  auto link = f.system->hid_mode(f.board, Link::Ble);
  ASSERT_TRUE(link.ok()) << error::to_json_text(link.error());
  EXPECT_EQ(*link, Link::Usb);
  EXPECT_EQ(f.sim->commands(), (std::vector<std::string>{"status", "hidmode ble"}));
  EXPECT_EQ(f.sim->hidm(), "ble");
}

// Each config wants a real change, ble to usb, so the refusal comes from the busy count or the
// owner. It must fall between the two commands: status is sent, hidmode is not.
TEST(HidMode, RefusesToRestartABusyBoard) {
  for (ConsoleConfig config :
       {ConsoleConfig{.hidm = "ble", .busy = 1}, ConsoleConfig{.hidm = "ble", .owner = "app"}}) {
    auto f = start(config);
    auto link = f.system->hid_mode(f.board, Link::Usb);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().kind, ErrorKind::BoardBusy);
    EXPECT_EQ(f.sim->commands(), std::vector<std::string>{"status"});
  }
}

// Separates an answer that parses but names no known link (UnsupportedChip) from one that is
// garbage (FlashFailed) and from no accepted answer at all (CableOrDisconnect).
TEST(HidMode, BadStatusAnswers) {
  struct Case {
    ConsoleConfig config;
    ErrorKind kind;
  } cases[] = {
      {{.hidm = ""}, ErrorKind::UnsupportedChip},        // no hidm key
      {{.hidm = "serial"}, ErrorKind::UnsupportedChip},  // unknown link
      {{.answer_garbage = true}, ErrorKind::FlashFailed},
      {{.status_digit = '1'}, ErrorKind::CableOrDisconnect},  // never a "0 " answer
  };
  for (const Case& c : cases) {
    auto f = start(c.config);
    auto link = f.system->hid_mode(f.board, std::nullopt);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().kind, c.kind);
    EXPECT_EQ(link.error().detail, "");
  }
}

// The simulator would answer on this path, so the empty command list shows that the refusal rests
// on the board's mode and comes before anything is sent.
TEST(HidMode, BootloaderBoardHasNoConsole) {
  auto f = start({});
  Board loader = f.board;
  loader.mode = Mode::Bootloader;
  loader.pid = kBootloaderPid;
  auto link = f.system->hid_mode(loader, std::nullopt);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind, ErrorKind::NoDevice);
  EXPECT_TRUE(f.sim->commands().empty());
}

TEST(SystemPorts, VanishedBoardIsACableProblem) {
  auto f = start({});
  // Empties the list the SystemPorts already shares; the terminal itself still exists, so the
  // error follows from the listing alone.
  f.ports->ports_.clear();
  auto link = f.system->hid_mode(f.board, std::nullopt);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind, ErrorKind::CableOrDisconnect);
}

// The path does not exist, yet the enumerator lists it. A listed port that cannot be opened is
// reported as busy, with the system's text for ENOENT as the detail.
TEST(SystemPorts, ListedButUnopenablePortIsBusy) {
  PortInfo ghost = running_port("/dev/h2-no-such-port");
  SystemPorts system(std::make_shared<FixedPorts>(std::vector{ghost}), termios_opener());
  auto link = system.hid_mode(*candidate(ghost), std::nullopt);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind, ErrorKind::PortBusy);
  EXPECT_EQ(link.error().detail, "No such file or directory");
}

// Of four ports two remain: the plain ttyS0 entry and the one with product id 0x0002 are dropped,
// and ttyACM0 moves ahead of ttyACM2.
TEST(SystemPorts, ListSortsAndFilters) {
  std::vector<PortInfo> ports = {running_port("/dev/ttyACM2"), running_port("/dev/ttyACM0"),
                                 PortInfo{"/dev/ttyS0"},
                                 PortInfo{"/dev/ttyACM1", true, kEspressifVid, 0x0002}};
  SystemPorts system(std::make_shared<FixedPorts>(ports), termios_opener());
  auto boards = system.list();
  ASSERT_TRUE(boards.ok());
  ASSERT_EQ(boards->size(), 2u);
  EXPECT_EQ((*boards)[0].port_id, "/dev/ttyACM0");
  EXPECT_EQ((*boards)[1].port_id, "/dev/ttyACM2");
}

// Feeds raw bytes to reply. Lines before the "0 " line are skipped, the prefix and trailing blanks
// are cut off, and the rest must be UTF-8. In rows that expect an answer the kind is not looked
// at.
TEST(Reply, ScriptedAnswers) {
  auto pty = sim::console::Pty::open();
  ASSERT_TRUE(pty.ok());
  struct Case {
    std::string script;
    std::optional<std::string> answer;
    ErrorKind kind;
  } cases[] = {
      {"boot log\r\n0 {\"hidm\":\"usb\"}  \r\n", R"({"hidm":"usb"})", ErrorKind::Internal},
      {"0 caf\xc3\xa9\n", "caf\xc3\xa9", ErrorKind::Internal},
      {"0 \xff\xfe\n", std::nullopt, ErrorKind::FlashFailed},           // not UTF-8
      {std::string(20000, 'x'), std::nullopt, ErrorKind::FlashFailed},  // runaway line
      {"2 busy\n", std::nullopt, ErrorKind::CableOrDisconnect},
  };
  for (const Case& c : cases) {
    auto port = termios_opener()->open(pty.value()->path(), {});
    ASSERT_TRUE(port.ok());
    // Shared by both threads: the test sets it once reply has returned, and the answerer reads it
    // to stop sending.
    std::atomic<bool> replied{false};
    std::thread answerer([&] {
      char buf[64];
      std::string got;
      // Waits for the whole command line before answering, as one read may return only part of it.
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(pty.value()->master(), buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(got, "status\n");
      // The runaway line is more than the terminal buffers: the reader may give up
      // before it has all gone. The terminal stays open on this side, so a blocking
      // write could wait for ever; the rest is dropped once the reply is in.
      int master = pty.value()->master();
      // The old flags are put back at the end because the cases share one terminal: were it left
      // non-blocking, the next answerer's read could fail before the command came and no answer
      // would be sent.
      int flags = ::fcntl(master, F_GETFL);
      ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
      std::string_view left = c.script;
      while (!left.empty() && !replied) {
        ssize_t n = ::write(master, left.data(), left.size());
        if (n > 0) {
          // A write may take only part of the script, so the loop goes on with what is left.
          left.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
          // The terminal's buffer is full. The wait is limited to 20 ms so that the replied flag
          // is looked at again even if no room appears.
          pollfd p{master, POLLOUT, 0};
          (void)::poll(&p, 1, 20);
        } else if (!(n < 0 && errno == EINTR)) {
          break;
        }
      }
      ::fcntl(master, F_SETFL, flags);
    });
    auto answer = reply(*port.value(), "status", kShortDeadline);
    // Must be set before the join: with the 20000-byte line the answerer may still have data left
    // and would otherwise keep trying while the join waits for it.
    replied = true;
    port.value().reset();
    answerer.join();
    // Asserted only after the join, since a failing ASSERT returns from the test and destroying a
    // thread that is still joinable ends the program.
    ASSERT_EQ(answer.ok(), c.answer.has_value());
    if (c.answer)
      EXPECT_EQ(*answer, *c.answer);
    else
      EXPECT_EQ(answer.error().kind, c.kind);
  }
}

// How the "status" answer is classified, answered by a scripted console.
TEST(HidMode, StatusAnswerShapes) {
  // One terminal serves every case, while the port is opened anew for each. Valid JSON of the
  // wrong shape, such as 42 or null, means an unsupported chip; text that is not JSON, such as the
  // object lacking its closing brace, means a failed exchange.
  auto pty = sim::console::Pty::open();
  ASSERT_TRUE(pty.ok());
  struct Case {
    std::string answer;
    std::optional<Link> link;
    ErrorKind kind;
  } cases[] = {
      {R"({"hidm":"ble"})", Link::Ble, ErrorKind::Internal},
      {R"([{"hidm":"ble"}])", std::nullopt, ErrorKind::UnsupportedChip},  // JSON, not an object
      {R"("usb")", std::nullopt, ErrorKind::UnsupportedChip},
      {"42", std::nullopt, ErrorKind::UnsupportedChip},
      {"null", std::nullopt, ErrorKind::UnsupportedChip},
      {R"({"hidm":"ble")", std::nullopt, ErrorKind::FlashFailed},  // not JSON at all
      {"hello", std::nullopt, ErrorKind::FlashFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto port = termios_opener()->open(pty.value()->path(), {});
    ASSERT_TRUE(port.ok());
    std::thread answerer([&] {
      char buf[64];
      std::string got;
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(pty.value()->master(), buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      // The "0 " prefix makes reply accept the line, so each case tests how the text after it is
      // classified.
      std::string line = "0 " + c.answer + "\n";
      EXPECT_EQ(::write(pty.value()->master(), line.data(), line.size()),
                static_cast<ssize_t>(line.size()));
    });
    // Called on the open port directly, so neither enumeration nor SystemPorts plays a part in the
    // result.
    auto link = console_hid_mode(*port.value(), std::nullopt, kShortDeadline);
    answerer.join();
    ASSERT_EQ(link.ok(), c.link.has_value());
    if (c.link) {
      EXPECT_EQ(*link, *c.link);
    } else {
      EXPECT_EQ(link.error().kind, c.kind);
      EXPECT_EQ(link.error().detail, "");
    }
  }
}

}  // namespace
}  // namespace rudix::device
