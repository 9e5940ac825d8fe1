// Mock mode's board: the scenarios the page is tried against, kept in the fixture
// file across back ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "rudix/agent_cli/agent_cli.h"
#include "rudix/agent_cli/runner.h"

namespace rudix::agent_cli {
namespace {

namespace fs = std::filesystem;
using error::ErrorKind;

// Each test gets an empty home named after the process and the test, so tests running side by side
// do not share a board.
class Mock : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("rudix_mock_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

// One board's life in order; the steps build on the state that earlier ones left in the fixture
// file, so they cannot be moved freely.
TEST_F(Mock, HappySetupFromInstallToUnpair) {
  MockAgentCli cli(home_, "happy");
  EXPECT_FALSE(cli.installed());
  auto inst = cli.install();
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(inst->path, (home_ / ".rudix-assistant" / "bin" / "tapline").string());
  EXPECT_FALSE(inst->version.empty());
  EXPECT_TRUE(cli.installed());
  // Without a paired board, status is a success with default values, while a screenshot is an
  // error.
  EXPECT_EQ(*cli.status(), BoardStatus{});
  EXPECT_EQ(cli.screenshot().error().kind, ErrorKind::NotPaired);

  auto devices = *cli.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].paired);
  auto paired = cli.pair(std::nullopt);
  ASSERT_TRUE(paired.ok());
  EXPECT_EQ(paired->board_id, MockAgentCli::kFirstBoard);
  EXPECT_TRUE((*cli.devices())[0].paired);

  auto s = *cli.status();
  EXPECT_TRUE(s.reachable && s.paired && s.mirroring && !s.busy);
  EXPECT_EQ(s.via, "ble");
  // Seven characters are one short of the minimum and eight are enough. The link changes from
  // "ble" to "wifi" only after the accepted join.
  EXPECT_EQ(cli.wifi_join("Home", "1234567").error().kind, ErrorKind::WifiJoinFailed);
  ASSERT_TRUE(cli.wifi_join("Home", "12345678").ok());
  EXPECT_EQ(cli.status()->via, "wifi");

  auto shot = cli.screenshot();
  ASSERT_TRUE(shot.ok());
  auto png = base::base64Decode(shot->png_base64);
  ASSERT_TRUE(png);
  // The size is read from the picture's own header, so the reported width and height are checked
  // against the bytes and not against themselves.
  auto size = png_size(*png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, shot->width);
  EXPECT_EQ(size->second, shot->height);
  EXPECT_GT(shot->height, shot->width) << "a portrait phone";
  EXPECT_TRUE(cli.press_home().ok());

  // Another back end over the same fixture folder sees the same board.
  MockAgentCli again(home_, "happy");
  EXPECT_TRUE(again.installed());
  EXPECT_EQ(*again.selected_id(), std::optional<std::string>(MockAgentCli::kFirstBoard));
  // Unpaired through the second object and then looked up through the first: this fails if either
  // one answers from a copy kept in memory.
  ASSERT_TRUE(again.unpair().ok());
  EXPECT_EQ(*cli.selected_id(), std::nullopt);
  EXPECT_EQ(cli.unpair().error().kind, ErrorKind::NotPaired);
  EXPECT_EQ(cli.press_home().error().kind, ErrorKind::NotPaired);
}

// An empty pair or screenshot field means that the call succeeds. For "two-devices" the later
// fields apply after pairing by id, since pairing without one is refused.
TEST_F(Mock, Scenarios) {
  struct Case {
    const char* scenario;
    std::optional<ErrorKind> pair;  // pairing with no ID
    bool mirroring, busy;
    std::optional<ErrorKind> screenshot;
  } cases[] = {
      {"two-devices", ErrorKind::MultipleDevices, true, false, std::nullopt},
      {"pair-window-closed", ErrorKind::PairWindowClosed, true, false, std::nullopt},
      {"board-busy", std::nullopt, true, true, ErrorKind::BoardBusy},
      {"not-mirroring", std::nullopt, false, false, ErrorKind::NotMirroring},
  };
  for (const auto& c : cases) {
    // The cases share one home, and a pairing left by the case before would change the next
    // result.
    fs::remove_all(home_ / ".rudix-assistant");
    MockAgentCli cli(home_, c.scenario);
    auto r = cli.pair(std::nullopt);
    if (c.pair) {
      ASSERT_FALSE(r.ok()) << c.scenario;
      EXPECT_EQ(r.error().kind, *c.pair) << c.scenario;
      // Pairing a named board works unless the window is closed.
      auto named = cli.pair(base::toLower(MockAgentCli::kFirstBoard));
      EXPECT_EQ(named.ok(), *c.pair != ErrorKind::PairWindowClosed) << c.scenario;
      // With the window closed no board gets paired, so the checks below would have nothing to
      // look at.
      if (!named.ok()) continue;
    } else {
      ASSERT_TRUE(r.ok()) << c.scenario;
    }
    auto s = *cli.status();
    EXPECT_EQ(s.mirroring, c.mirroring) << c.scenario;
    EXPECT_EQ(s.busy, c.busy) << c.scenario;
    auto shot = cli.screenshot();
    EXPECT_EQ(shot.ok(), !c.screenshot) << c.scenario;
    if (c.screenshot && !shot.ok()) {
      EXPECT_EQ(shot.error().kind, *c.screenshot) << c.scenario;
    }
  }
  MockAgentCli two(home_, "two-devices");
  EXPECT_EQ(two.devices()->size(), 2u);
  // A well-formed id that neither of the two boards has is NoDevice, not MultipleDevices: naming a
  // board settles the choice.
  EXPECT_EQ(two.pair(std::string("FFFFFFFFFFFF")).error().kind, ErrorKind::NoDevice);
}

TEST_F(Mock, ADamagedFixtureFileIsAFreshBoard) {
  fs::create_directories(home_ / ".rudix-assistant");
  ASSERT_TRUE(
      base::writeFileAtomic((home_ / ".rudix-assistant" / "mock-board.json").string(), "{broken")
          .ok());
  MockAgentCli cli(home_, "happy");
  // Unreadable JSON gives the default state instead of an error, and the install that follows
  // replaces it with a file that loads again.
  EXPECT_EQ(cli.load_state(), MockBoardState{});
  ASSERT_TRUE(cli.install().ok());
  EXPECT_TRUE(cli.load_state().installed);
}

}  // namespace
}  // namespace rudix::agent_cli
