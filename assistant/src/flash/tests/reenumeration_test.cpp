/*
 * Tests how a board is recognised after it restarts under another port. A table covers
 * reappeared(), which compares the boards listed before with those listed now; the other tests run
 * the waits after_touch() and wait_running() against a watcher that plays back scripted lists. The
 * watcher counts its calls, so a test can tell on which poll a board was accepted and whether
 * polling began at all.
 */
#include <gtest/gtest.h>

#include "rudix/flash/reenumeration.h"

namespace rudix::flash {
namespace {

using device::Board;
using device::Link;
using device::Mode;
using error::ErrorKind;
using Boards = std::vector<Board>;

// Derives the product id from the mode, so the two fields agree.
Board board(std::string port, Mode mode, std::string serial) {
  return Board{std::move(port),
               "Orvena",
               std::move(serial),
               device::kEspressifVid,
               mode == Mode::Bootloader ? device::kBootloaderPid : device::kRunningPid,
               mode};
}

const Board kTarget = board("/dev/cu.usbmodem1101", Mode::Running, "a0b1c2d3e401");
// The same MAC as kTarget in another spelling: matching has to ignore case and colons.
const Board kTargetLoader = board("/dev/cu.usbmodem1201", Mode::Bootloader, "A0:B1:C2:D3:E4:01");
const Board kOther = board("/dev/cu.usbmodem2101", Mode::Running, "a0b1c2d3e402");
// Port and serial number of kOther, in loader mode: a board known from before that merely changed
// its mode.
const Board kOtherLoader = board("/dev/cu.usbmodem2101", Mode::Bootloader, "a0b1c2d3e402");
const Board kStranger = board("/dev/cu.usbmodem3101", Mode::Bootloader, "a0b1c2d3e4ff");

// Answers each list() with the next scripted poll (the last one repeats).
class ScriptedWatcher final : public device::PortWatcher {
 public:
  explicit ScriptedWatcher(std::vector<Boards> polls, error::Status touch_result = error::ok())
      : polls_(std::move(polls)), touch_result_(std::move(touch_result)) {}
  error::Result<Boards> list() override {
    // Counts past the script's end stay on its last entry: with two polls, calls 1, 2 and 3 get
    // entries 0, 1 and 1. The script needs at least one poll, as size() - 1 would wrap around on
    // an empty one.
    std::size_t i = std::min(lists, polls_.size() - 1);
    ++lists;
    return polls_[i];
  }
  error::Result<Link> hid_mode(const Board&, std::optional<Link>) override { return Link::Usb; }
  error::Status touch(const Board&) override {
    ++touches;
    return touch_result_;
  }
  std::size_t lists = 0;
  int touches = 0;

 private:
  std::vector<Boards> polls_;
  error::Status touch_result_;
};

// A poll every 1 ms and a limit of 30 ms.
constexpr Timing kFast{std::chrono::milliseconds(1), std::chrono::milliseconds(30)};

struct Progress {
  std::vector<Stage> stages;
  ProgressFn fn() {
    return [this](Stage s, int) { stages.push_back(s); };
  }
};

TEST(Reappeared, Rules) {
  const Boards before = {kTarget, kOther};
  struct Case {
    const char* name;
    Boards now;
    Mode wanted;
    std::optional<Board> found;
    bool ambiguous;
  } cases[] = {
      {"still there, not restarted", {kTarget, kOther}, Mode::Bootloader, std::nullopt, false},
      {"back on a new port", {kTargetLoader, kOther}, Mode::Bootloader, kTargetLoader, false},
      {"other board on its old port is ignored",
       {kOtherLoader},
       Mode::Bootloader,
       std::nullopt,
       false},
      {"another MAC is not ours", {kStranger}, Mode::Bootloader, std::nullopt, false},
      {"two new boards", {kTargetLoader, kStranger}, Mode::Bootloader, std::nullopt, true},
      {"nothing yet", {}, Mode::Running, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The board has to be on a port that was not there before, in the wanted mode and with the
    // target's MAC. Two new boards are ambiguous even though one of them has that MAC.
    auto r = reappeared(before, c.now, kTarget, c.wanted);
    ASSERT_EQ(!r.ok(), c.ambiguous) << c.name;
    if (c.ambiguous)
      EXPECT_EQ(r.error().kind, ErrorKind::MultipleDevices) << c.name;
    else
      EXPECT_EQ(*r, c.found) << c.name;
  }
}

TEST(AfterTouch, AcceptsOnTheSecondPollThatSeesTheBoard) {
  // Still there, gone, back, back again.
  ScriptedWatcher w(
      {{kTarget, kOther}, {kOther}, {kTargetLoader, kOther}, {kTargetLoader, kOther}});
  Progress p;
  // A limit far above four 1 ms polls: a loaded machine must not make them look slow.
  const Timing roomy{std::chrono::milliseconds(1), std::chrono::seconds(5)};
  auto r = after_touch(w, {kTarget, kOther}, kTarget, roomy, p.fn(), [] { return false; });
  ASSERT_TRUE(r.ok()) << error::to_json_text(r.error());
  EXPECT_EQ(*r, kTargetLoader);
  // Poll 3 is the first to see the loader and poll 4 confirms it.
  EXPECT_EQ(w.lists, 4u);
  EXPECT_EQ(w.touches, 1);
  EXPECT_TRUE(p.stages.empty());
}

// Poll 2 sees the board and poll 3 loses it, so poll 4 counts as a first sight again and poll 5
// accepts. If the first sight were kept, the wait would end after four polls.
TEST(AfterTouch, ABoardSeenOnceThenLostIsForgotten) {
  ScriptedWatcher w({{}, {kTargetLoader}, {}, {kTargetLoader}, {kTargetLoader}});
  Progress p;
  auto r = after_touch(w, {kTarget}, kTarget, kFast, p.fn(), [] { return false; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(w.lists, 5u);
}

TEST(AfterTouch, KeepsWaitingPastStrangersAndShowsManualBoot) {
  ScriptedWatcher w({{}, {kStranger}});
  Progress p;
  // Well past the 30 ms limit, so the manual-boot prompt comes first. The limit does not end the
  // wait; here the cancel does.
  auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(80);
  auto r = after_touch(w, {kTarget}, kTarget, kFast, p.fn(),
                       [&] { return std::chrono::steady_clock::now() > stop; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::FlashCancelled);
  EXPECT_EQ(p.stages, std::vector<Stage>{Stage::ManualBoot});  // once, after the limit
}

TEST(AfterTouch, TouchFailures) {
  // A port that is held, or that this user may not open, will not let a manual boot
  // through either: the job ends with that error.
  for (ErrorKind kind : {ErrorKind::PortBusy, ErrorKind::PortPermission}) {
    ScriptedWatcher w({{}}, error::fail(kind));
    Progress p;
    auto r = after_touch(w, {kTarget}, kTarget, kFast, p.fn(), [] { return false; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, kind);
    // The error came back before any polling.
    EXPECT_EQ(w.lists, 0u);
  }
  {
    // Any other failure asks the user for a manual boot at once and keeps waiting.
    ScriptedWatcher w({{kTarget}, {}, {kTargetLoader}}, error::fail(ErrorKind::FlashFailed));
    Progress p;
    auto r = after_touch(w, {kTarget}, kTarget, kFast, p.fn(), [] { return false; });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(p.stages, std::vector<Stage>{Stage::ManualBoot});
  }
}

TEST(AfterTouch, TwoNewLoadersAreAmbiguous) {
  ScriptedWatcher w({{}, {kTargetLoader, kStranger}});
  Progress p;
  auto r = after_touch(w, {kTarget}, kTarget, kFast, p.fn(), [] { return false; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::MultipleDevices);
}

TEST(WaitRunning, FindsTheBoardOrGivesUp) {
  // The target's serial number on a third port, as after a restart into the firmware.
  Board back = board("/dev/cu.usbmodem1301", Mode::Running, "a0b1c2d3e401");
  Board second = board("/dev/cu.usbmodem4101", Mode::Running, "a0b1c2d3e404");
  {
    // The loader on a new port does not count, as a running board is wanted, and kOther was there
    // before.
    ScriptedWatcher w({{kTargetLoader}, {}, {back, kOther}});
    auto r = wait_running(w, {kTarget, kOther}, kTarget, kFast);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, back);
  }
  {
    ScriptedWatcher w({{}, {back, second}});
    auto r = wait_running(w, {kTarget}, kTarget, kFast);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::MultipleDevices);
  }
  {
    // The last list repeats, so the board never leaves its loader. Unlike after_touch(), this wait
    // ends with an error at its limit.
    ScriptedWatcher w({{kTargetLoader}});
    auto r = wait_running(w, {kTarget}, kTarget, kFast);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::CableOrDisconnect);
  }
}

}  // namespace
}  // namespace rudix::flash
