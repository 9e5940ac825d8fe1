// The flash service over simulated boards (MockHardware) and the mock flasher.
#include <gtest/gtest.h>

#include "rudix/device/mock_hardware.h"
#include "rudix/flash/flash_service.h"
#include "rudix/flash/mock_flasher.h"

namespace rudix::flash {
namespace {

using device::Board;
using device::Link;
using device::Mode;
using error::ErrorKind;

// One progress report; the defaulted comparison lets a test match stage and percent together.
struct Step {
  Stage stage;
  int percent;
  bool operator==(const Step&) const = default;
};

// The hardware is shared by the service, the mock flasher and the test, so the test can look at
// the boards as the job left them. Reports pile up in steps over several jobs on one rig.
struct Rig {
  std::shared_ptr<device::MockHardware> hardware;
  std::unique_ptr<FlashService> service;
  // Neither empty nor above kMaxImage, so with its own digest it passes the image check.
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(4096, 0x5A);
  std::vector<Step> steps;

  explicit Rig(const std::string& scenario, device::MockHardware::Now now = device::MockHardware::Clock::now)
      : hardware(std::make_shared<device::MockHardware>(scenario, std::move(now))),
        service(std::make_unique<FlashService>(hardware, std::make_shared<MockFlasher>(hardware),
                                               Timing::mock())) {}

  // Lists afresh on each call: a Board kept from before a job still has the old port.
  std::vector<Board> boards() { return hardware->list().value(); }

  // Records the step before it calls the hook, so the report on which a test cancels is in steps
  // too. The returned function holds this, so the rig must stay in place while a job may call it.
  ProgressFn recorder(std::function<void(Stage)> also = {}) {
    return [this, also](Stage s, int p) {
      steps.push_back({s, p});
      if (also) also(s);
    };
  }

  // Reserves the first listed board and runs the job to its end.
  error::Status flash(std::optional<Link> link = std::nullopt, std::function<void(Stage)> also = {}) {
    // Expects at least one listed board; at(0) throws on an empty list.
    auto id = service->reserve(boards().at(0).port_id);
    if (!id.ok()) return id.error();
    return service->run_with_hid(*id, image, sha256_hex(image), link, recorder(std::move(also)));
  }

  // Folds a run of equal stages into one entry, but keeps a stage that comes back later: Connect,
  // Connect, Erase gives Connect, Erase, while Connect, EnterBootloader, Connect keeps all three.
  std::vector<Stage> stages() const {
    std::vector<Stage> out;
    for (const Step& s : steps) {
      if (out.empty() || out.back() != s.stage) out.push_back(s.stage);
    }
    return out;
  }
  bool reached(Stage stage) const {
    return std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.stage == stage; });
  }
};

TEST(FlashService, HappyJobReportsEveryStageAndSwitchesTheLink) {
  Rig rig("happy");
  Board start = rig.boards().at(0);
  ASSERT_TRUE(rig.flash(Link::Usb).ok());

  EXPECT_EQ(rig.stages(), (std::vector<Stage>{Stage::VerifyImage, Stage::EnterBootloader, Stage::Connect,
                                              Stage::Erase, Stage::Write, Stage::Verify, Stage::Reset}));
  EXPECT_EQ(rig.steps.front(), (Step{Stage::VerifyImage, 0}));
  EXPECT_EQ(rig.steps.back(), (Step{Stage::Reset, 100}));
  std::vector<int> writes;
  for (const Step& s : rig.steps) {
    if (s.stage == Stage::Write) writes.push_back(s.percent);
  }
  // Percentages are on the scale of the whole job, of which writing takes 20 to 85; Reset then
  // ends it at 100.
  EXPECT_EQ(writes.front(), 20);
  EXPECT_EQ(writes.back(), 85);

  // The board runs again under a new port, with the wanted link.
  Board now = rig.boards().at(0);
  EXPECT_EQ(now.mode, Mode::Running);
  EXPECT_NE(now.port_id, start.port_id);
  EXPECT_EQ(rig.hardware->hid_mode(now, std::nullopt).value(), Link::Usb);
  // Compared by serial number, since the port changed in the job.
  EXPECT_EQ(rig.service->flashed()->serial_number, start.serial_number);
}

// A reservation alone blocks both a second reserve() and hid_mode(). Releasing it without a run
// frees the service but does not give the id back, so the next one is "2".
TEST(FlashService, JobIdsCountFromOneAndAreNeverReused) {
  Rig rig("happy");
  std::string port = rig.boards().at(0).port_id;
  auto first = rig.service->reserve(port);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "1");
  auto busy = rig.service->reserve(port);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, ErrorKind::PortBusy);
  auto hid = rig.service->hid_mode(Link::Usb, std::nullopt);
  ASSERT_FALSE(hid.ok());
  EXPECT_EQ(hid.error().kind, ErrorKind::PortBusy);
  rig.service->release(*first);
  EXPECT_EQ(rig.service->reserve(port).value_or(""), "2");
}

// A run with an unknown id fails and leaves the reservation alone, which is why the run with the
// right id still succeeds afterwards.
TEST(FlashService, RunNeedsTheReservedJobOnce) {
  Rig rig("happy");
  auto id = rig.service->reserve(rig.boards().at(0).port_id);
  ASSERT_TRUE(id.ok());
  auto wrong = rig.service->run_with_hid("7", rig.image, sha256_hex(rig.image), std::nullopt, rig.recorder());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::FlashFailed);
  ASSERT_TRUE(rig.service->run_with_hid(*id, rig.image, sha256_hex(rig.image), std::nullopt, rig.recorder()).ok());
  // The job was released at its end: a new one can start.
  EXPECT_TRUE(rig.service->reserve(rig.boards().at(0).port_id).ok());
}

// Cancels from inside the progress callback, on the Connect report. The job id can be written as
// "1" because a fresh service counts from one. The first cancel is accepted, the second finds the
// job already cancelled and is refused, and the job ends before Erase.
TEST(FlashService, CancelBeforeWritingEndsTheJobUntouched) {
  Rig rig("happy");
  std::string job;
  std::vector<ErrorKind> cancels;
  auto result = rig.flash(std::nullopt, [&](Stage s) {
    if (s != Stage::Connect) return;
    auto first = rig.service->cancel("1");
    auto second = rig.service->cancel("1");
    cancels = {first.ok() ? ErrorKind::Internal : first.error().kind,
               second.ok() ? ErrorKind::Internal : second.error().kind};
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::FlashCancelled);
  EXPECT_EQ(cancels, (std::vector<ErrorKind>{ErrorKind::Internal /* accepted */, ErrorKind::FlashFailed}));
  EXPECT_FALSE(rig.reached(Stage::Erase));
}

// The cancel is remembered until the run starts, which then ends at once: not even VerifyImage is
// reported.
TEST(FlashService, CancelOfAReservedJobStopsItBeforeAnything) {
  Rig rig("happy");
  auto id = rig.service->reserve(rig.boards().at(0).port_id);
  ASSERT_TRUE(rig.service->cancel(*id).ok());
  auto r = rig.service->run_with_hid(*id, rig.image, sha256_hex(rig.image), std::nullopt, rig.recorder());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::FlashCancelled);
  EXPECT_TRUE(rig.steps.empty());
}

// Erase is the point of no return. A cancel made on that very report is already refused, and the
// job runs on to its last step.
TEST(FlashService, CancelAfterWritingBeganIsRefused) {
  Rig rig("happy");
  // Stays empty if Erase is never reported, so the has_value() check below proves that the cancel
  // was really tried.
  std::optional<error::Status> cancel;
  auto result = rig.flash(std::nullopt, [&](Stage s) {
    if (s == Stage::Erase) cancel = rig.service->cancel("1");
  });
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(cancel.has_value());
  ASSERT_FALSE(cancel->ok());
  EXPECT_EQ(cancel->error().kind, ErrorKind::FlashFailed);
  EXPECT_EQ(rig.steps.back(), (Step{Stage::Reset, 100}));
}

// With two boards listed, naming a port is not enough: reserve() and auto_select() both refuse
// until select() has been called for it.
TEST(FlashService, TwoBoardsNeedASelection) {
  Rig rig("two-devices");
  auto boards = rig.boards();
  ASSERT_EQ(boards.size(), 2u);
  auto refused = rig.service->reserve(boards[1].port_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::MultipleDevices);
  auto auto_pick = rig.service->auto_select(boards[1].port_id);
  EXPECT_EQ(auto_pick.error().kind, ErrorKind::MultipleDevices);

  ASSERT_TRUE(rig.service->select(boards[1].port_id).ok());
  auto id = rig.service->reserve(boards[1].port_id);
  ASSERT_TRUE(id.ok());
  auto r = rig.service->run_with_hid(*id, rig.image, sha256_hex(rig.image), std::nullopt, rig.recorder());
  ASSERT_TRUE(r.ok()) << error::to_json_text(r.error());
  // The untouched board keeps its port.
  EXPECT_EQ(rig.boards()[0], boards[0]);
}

// Each bad image gets past reserve() and is refused by the run, with VerifyImage as the sole stage
// reported, so the board is not touched.
TEST(FlashService, ImageChecks) {
  struct Case {
    std::vector<std::uint8_t> image;
    // The two cases of bad size carry their true digest, so it is the size that gets them refused.
    bool right_digest;
  } cases[] = {
      {std::vector<std::uint8_t>(kMaxImage + 1, 0xFF), true},  // one byte past 8 MiB
      {std::vector<std::uint8_t>(), true},
      {std::vector<std::uint8_t>(64, 1), false},
  };
  for (Case& c : cases) {
    Rig rig("happy");
    auto id = rig.service->reserve(rig.boards().at(0).port_id);
    // The wrong digest is a well-formed one, taken over the rig's own 4096 bytes instead of the
    // case's 64.
    std::string digest = c.right_digest ? sha256_hex(c.image) : sha256_hex(rig.image);
    auto r = rig.service->run_with_hid(*id, c.image, digest, std::nullopt, rig.recorder());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ChecksumMismatch);
    EXPECT_EQ(rig.stages(), std::vector<Stage>{Stage::VerifyImage});
  }
  // Exactly 8 MiB is fine.
  Rig rig("happy");
  // Must come before flash(), which takes the digest from the image as it is then.
  rig.image.assign(kMaxImage, 0x11);
  EXPECT_TRUE(rig.flash().ok());
}

// The two stage lists pin down where a job ended. For "small-flash", Connect must be reached and
// Erase must not: the chip is refused before its contents are harmed.
TEST(FlashService, ScenarioOutcomes) {
  struct Case {
    const char* scenario;
    std::optional<Link> link;
    // Empty means that the job must succeed.
    std::optional<ErrorKind> kind;
    std::vector<Stage> must_reach;
    std::vector<Stage> must_not_reach;
  } cases[] = {
      {"small-flash", std::nullopt, ErrorKind::UnsupportedChip, {Stage::Connect}, {Stage::Erase}},
      {"wrong-chip", std::nullopt, ErrorKind::UnsupportedChip, {Stage::Connect}, {Stage::Erase}},
      {"ambiguous-replug", std::nullopt, ErrorKind::MultipleDevices, {Stage::EnterBootloader}, {Stage::Connect}},
      {"disconnect", std::nullopt, ErrorKind::CableOrDisconnect, {Stage::Write}, {Stage::Verify}},
      {"hid-readback-failed", Link::Usb, ErrorKind::CableOrDisconnect, {Stage::Verify}, {}},
      {"blank", Link::Usb, std::nullopt, {Stage::Connect}, {Stage::ManualBoot}},
      {"bootloader-timeout", std::nullopt, std::nullopt, {Stage::ManualBoot, Stage::Write}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Rig rig(c.scenario);
    auto r = rig.flash(c.link);
    ASSERT_EQ(r.ok(), !c.kind.has_value()) << (r.ok() ? "" : error::to_json_text(r.error()));
    if (c.kind) {
      EXPECT_EQ(r.error().kind, *c.kind);
    }
    for (Stage s : c.must_reach) EXPECT_TRUE(rig.reached(s)) << stage_name(s);
    for (Stage s : c.must_not_reach) EXPECT_FALSE(rig.reached(s)) << stage_name(s);
  }
}

// The board is listed as being in its loader, yet the first Connect gets nowhere; the job goes
// back to EnterBootloader and connects again. stages() keeps both rounds because they are not
// adjacent.
TEST(FlashService, LegacyBoardIsTouchedAfterItsLoaderStaysSilent) {
  Rig rig("legacy");
  ASSERT_EQ(rig.boards().at(0).mode, Mode::Bootloader);
  ASSERT_TRUE(rig.flash().ok());
  EXPECT_EQ(rig.stages(), (std::vector<Stage>{Stage::VerifyImage, Stage::EnterBootloader, Stage::Connect,
                                              Stage::EnterBootloader, Stage::Connect, Stage::Erase,
                                              Stage::Write, Stage::Verify, Stage::Reset}));
}

// Uses the same rig for both jobs, so the second one meets the board as the broken first one left
// it.
TEST(FlashService, ANewJobAfterADisconnectStartsOver) {
  Rig rig("disconnect");
  ASSERT_FALSE(rig.flash().ok());
  // The board comes back after its restart, left in the loader.
  std::vector<Board> boards;
  // Looks four times per restart period and stops as soon as the board is there. The 30 s are only
  // a ceiling for a slow machine; if they run out, the checks below the loop fail.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(device::MockHardware::kRestart / 4)) {
    boards = rig.boards();
    if (boards.size() == 1 && boards[0].mode == Mode::Bootloader) break;
  }
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].mode, Mode::Bootloader);
  EXPECT_TRUE(rig.flash().ok());
}

TEST(FlashService, NoBoardDuringTheFirstMoments) {
  auto t = device::MockHardware::Clock::now();
  // The mock reads its time from t, so the test moves the clock by hand and needs no sleep. The
  // lambda refers to t, which therefore has to be declared before the rig.
  Rig rig("no-device", [&t] { return t; });
  auto r = rig.service->reserve("/dev/cu.usbmodem1001");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::NoDevice);
  EXPECT_EQ(rig.service->auto_select("x").error().kind, ErrorKind::NoDevice);
  t += std::chrono::milliseconds(1300);
  auto boards = rig.boards();
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_TRUE(rig.service->auto_select(boards[0].port_id).ok());
  // Picking the sole board automatically does not store it as the user's selection.
  EXPECT_FALSE(rig.service->selected().has_value());
}

TEST(ConfigureHid, NoSwitchWhenTheLinkIsAlreadyRight) {
  Rig rig("happy");
  ASSERT_TRUE(rig.flash(Link::Ble).ok());  // the simulated firmware starts with "ble"
  auto before = rig.boards();
  ASSERT_TRUE(rig.service->hid_mode(Link::Ble, std::nullopt).ok());
  // Equal lists mean equal ports and modes, so the call had no visible effect on the board.
  EXPECT_EQ(rig.boards(), before);  // no restart
}

TEST(ConfigureHid, HintPicksTheBoardByItsBluetoothAddress) {
  Rig rig("two-devices");
  auto boards = rig.boards();
  ASSERT_TRUE(rig.service->select(boards[0].port_id).ok());
  ASSERT_TRUE(rig.flash().ok());  // board 1 is the flashed one
  // Board 2's MAC is a0b1c2d3e402: the agent knows it as ...e403.
  ASSERT_TRUE(rig.service->hid_mode(Link::Usb, "A0B1C2D3E403").ok());
  // The hint is one above the serial number (e402 + 1 = e403) and in upper case. It wins over the
  // flashed board, so board 2 switches and board 1 keeps Ble.
  for (const Board& b : rig.boards()) {
    Link expected = b.serial_number == "a0b1c2d3e402" ? Link::Usb : Link::Ble;
    EXPECT_EQ(rig.hardware->hid_mode(b, std::nullopt).value(), expected) << b.port_id;
  }
  // One below this hint is e4ed, which no board has. The call fails instead of falling back on the
  // flashed board.
  auto unknown = rig.service->hid_mode(Link::Usb, "a0b1c2d3e4ee");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ErrorKind::NoDevice);
}

// One board is listed, but this service has not flashed it and there is no hint, so it is not
// picked by being the only one.
TEST(ConfigureHid, WithoutAFlashedBoardNothingQualifies) {
  Rig rig("happy");
  auto r = rig.service->hid_mode(Link::Usb, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::NoDevice);
}

}  // namespace
}  // namespace rudix::flash
