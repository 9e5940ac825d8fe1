// The runner against the real agent CLI and the simulated board: the CLI and the
// decoder are installed by the install operation from the resources this build packed,
// and every operation runs them exactly as the assistant does (cleared environment),
// with only the simulator's settings added.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "rudix/agent_cli/agent_cli.h"
#include "rudix/agent_cli/runner.h"
#include "rudix/manifest/manifest.h"

namespace rudix::agent_cli {
namespace {

namespace fs = std::filesystem;
using error::ErrorKind;

std::string kind(const error::AppError& e) {
  return std::string(error::kind_name(e.kind));
}

class RealCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the daemon's socket path lies inside and must fit a socket address.
    base_ = fs::temp_directory_path() /
            ("rae" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(base_);
    fs::create_directories(base_ / "h");
    auto loaded = manifest::load(manifest::build_resources_folder(), manifest::Mode::Real);
    ASSERT_TRUE(loaded.ok()) << "packed resources: " << kind(loaded.error());
    resources_ = *loaded;
  }
  void TearDown() override {
    if (cli_) (void)cli_->stop_daemon();
    fs::remove_all(base_);
  }

  ProcessAgentCli& make(std::map<std::string, std::string> sim_env = {}) {
    ProcessOptions o;
    o.root = base_ / "h" / ".rudix-assistant";
    o.resources = resources_.folder;
    o.cli_hash = resources_.manifest.cli.sha256;
    o.decoder_hash = resources_.manifest.decoder.sha256;
    o.cli_version = resources_.manifest.cli.version;
    o.test_env = std::move(sim_env);
    o.test_env["TAPLINE_SIM"] = TAPLINE_SIM_BIN;
    o.test_env["CLI_SIM_NVS"] = (base_ / "board.nvs").string();
    cli_ = std::make_unique<ProcessAgentCli>(o);
    return *cli_;
  }
  RunnerConfig config() const {
    const auto& o = cli_->options();
    return RunnerConfig{o.root, o.cli_hash, o.decoder_hash, o.test_env};
  }
  // The drawn phone's own view of itself, through the CLI's raw command.
  std::string phone_view(const std::string& id) {
    auto reply = call(config(), {"device", "send", "sim", "state", "--device", id});
    if (!reply.ok()) return "error: " + kind(reply.error());
    auto state = nlohmann::json::parse(reply->value("reply", ""), nullptr, false);
    return state.is_object() ? state.value("view", "") : "";
  }

  static inline int counter_ = 0;
  fs::path base_;
  manifest::Resources resources_;
  std::unique_ptr<ProcessAgentCli> cli_;
};

TEST_F(RealCli, FromInstallToUnpair) {
  auto& cli = make();
  auto installed = cli.install();
  ASSERT_TRUE(installed.ok()) << kind(installed.error());
  EXPECT_EQ(installed->path, (cli.options().root / "bin" / "tapline").string());
  EXPECT_TRUE(cli.installed());
  auto version = call(config(), {"version"});
  ASSERT_TRUE(version.ok()) << kind(version.error());
  EXPECT_EQ((*version)["version"], resources_.manifest.cli.version)
      << "the installed CLI is the shipped one";

  auto devices = cli.devices();
  ASSERT_TRUE(devices.ok()) << kind(devices.error());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_FALSE((*devices)[0].paired);

  auto paired = cli.pair(std::nullopt);
  ASSERT_TRUE(paired.ok()) << kind(paired.error());
  std::string id = paired->board_id;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  EXPECT_EQ(id, (*devices)[0].id);
  EXPECT_EQ(paired->name, (*devices)[0].name);
  EXPECT_EQ(*cli.selected_id(), std::optional<std::string>(id));
  EXPECT_TRUE(fs::is_regular_file(cli.options().root / "agent" / "runs"));
  EXPECT_EQ(fs::file_size(cli.options().root / "agent" / "runs"), 0u)
      << "the CLI kept no run records";

  // A second pair of a board already paired only reads it.
  auto again = cli.pair(id);
  ASSERT_TRUE(again.ok()) << kind(again.error());
  EXPECT_EQ(again->board_id, id);

  // The board's first status message arrives shortly after the connection.
  BoardStatus status;
  for (int i = 0; i < 100 && !status.mirroring; i++) {
    auto s = cli.status();
    ASSERT_TRUE(s.ok()) << kind(s.error());
    status = *s;
    if (!status.mirroring) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(status.reachable);
  EXPECT_TRUE(status.paired);
  EXPECT_EQ(status.board_id, id);
  EXPECT_TRUE(status.mirroring);
  EXPECT_FALSE(status.busy);

  auto shot = cli.screenshot();
  ASSERT_TRUE(shot.ok()) << kind(shot.error());
  auto png = base::base64Decode(shot->png_base64);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png_size(*png), std::make_pair(shot->width, shot->height));
  EXPECT_EQ(shot->width, 1170u);
  EXPECT_EQ(shot->height, 2532u);
  EXPECT_GT(png->size(), 10000u) << "a drawn screen, not an empty picture";

  // Open the first app (Notes), then Home brings the home screen back.
  auto tap = call(config(), {"io", "tap", "164,329", "--device", id});
  ASSERT_TRUE(tap.ok()) << kind(tap.error());
  ASSERT_EQ(phone_view(id), "app:Notes");
  auto home = cli.press_home();
  ASSERT_TRUE(home.ok()) << kind(home.error());
  EXPECT_EQ(phone_view(id), "home");

  ASSERT_TRUE(cli.unpair().ok());
  EXPECT_EQ(*cli.selected_id(), std::nullopt);
  EXPECT_EQ(*cli.status(), BoardStatus{});
  auto after = cli.devices();
  ASSERT_TRUE(after.ok()) << kind(after.error());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_FALSE((*after)[0].paired);
}

// The CLI's own error texts, produced by the real programs, reach the page as the
// right kinds.
TEST_F(RealCli, FailuresArriveAsTheirKinds) {
  {
    auto& cli = make({{"SIM_PAIR_WINDOW", "0"}});
    ASSERT_TRUE(cli.install().ok());
    auto closed = cli.pair(std::nullopt);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(kind(closed.error()), "pair_window_closed");
    EXPECT_EQ(*cli.selected_id(), std::nullopt);
    auto unknown = call(config(), {"device", "info", "--device", "ffff"});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(kind(unknown.error()), "no_device");
  }
  TearDown();
  SetUp();
  {
    auto& cli = make({{"SIM_MIRRORING", "off"}});
    ASSERT_TRUE(cli.install().ok());
    auto p = cli.pair(std::nullopt);
    ASSERT_TRUE(p.ok()) << kind(p.error());
    auto shot = cli.screenshot();
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(kind(shot.error()), "not_mirroring");
    ASSERT_TRUE(cli.stop_daemon().ok());
  }
  {
    // The same board, now held by the phone app.
    auto& cli = make({{"SIM_BUSY", "1"}});
    auto status = cli.status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(kind(status.error()), "board_busy");
    auto home = cli.press_home();
    ASSERT_FALSE(home.ok());
    EXPECT_EQ(kind(home.error()), "board_busy");
  }
}

}  // namespace
}  // namespace rudix::agent_cli
