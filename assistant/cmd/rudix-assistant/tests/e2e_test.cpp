// The real rudix-assistant program, run with --no-window the way the page would use
// it: commands over the bridge with the printed token, events over the stream. Mock
// mode for the scenarios; the real agent CLI and the simulated board when built.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "rudix/bridge/test_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rudix::bridge::testing::Client;
using rudix::bridge::testing::Dribbler;
using rudix::bridge::testing::EventReader;

class Assistant : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("rudix_e2e_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    events_.reset();
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      EXPECT_EQ(child_->wait(), 0) << "the assistant ends cleanly on SIGTERM";
    }
    // The agent CLI's daemon, when a test started one, must not outlive the test.
    fs::path cli = root_ / "home" / ".rudix-assistant" / "bin" / "tapline";
    if (fs::exists(cli)) {
      base::proc::Options o;
      o.env = std::map<std::string, std::string>{
          {"TAPLINE_HOME", (root_ / "home" / ".rudix-assistant" / "agent").string()},
          {"PATH", (root_ / "home" / ".rudix-assistant" / "bin").string()}};
      (void)base::proc::run(base::Context::background(), cli.string(), {"daemon", "stop"}, "",
                            std::chrono::seconds(30), o);
    }
    fs::remove_all(root_);
  }

  // Starts the program and reads the URL it prints.
  void start(std::map<std::string, std::string> vars, std::vector<std::string> args = {}) {
    vars["HOME"] = (root_ / "home").string();
    vars["TMPDIR"] = (root_ / "tmp").string();
    vars["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    base::proc::Options o;
    o.env = vars;
    o.pipeStdin = false;
    args.insert(args.begin(), "--no-window");
    auto c = base::proc::Child::start(RUDIX_ASSISTANT_BIN, args, o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    child_ = std::move(c).value();
    std::string line;
    char ch;
    while (::read(child_->stdoutFd(), &ch, 1) == 1 && ch != '\n') line += ch;
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    auto slash = line.find("/?token=");
    ASSERT_NE(slash, std::string::npos) << line;
    port_ = std::stoi(line.substr(prefix.size(), slash - prefix.size()));
    token_ = line.substr(slash + 8);
    ASSERT_EQ(token_.size(), 64u);
    events_ = std::make_unique<EventReader>(port_, token_);
    ASSERT_EQ(events_->wait_open(), 200);
  }

  // Starts the program as a person does, without --no-window, with no display and an
  // opener of our own on PATH that writes the arguments it was given, one a line, to
  // the returned file.
  fs::path start_with_opener() {
    fs::create_directories(root_ / "bin");
    fs::path log = root_ / "opener-args";
    {
      std::ofstream script(root_ / "bin" / "xdg-open");
      script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OPENER_LOG.tmp\" && mv \"$OPENER_LOG.tmp\" "
                "\"$OPENER_LOG\"\n";
    }
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    base::proc::Options o;
    o.env = std::map<std::string, std::string>{
        {"HOME", (root_ / "home").string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"PATH", (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"OPENER_LOG", log.string()},
        {"RUDIX_MOCK", "1"}};
    o.pipeStdin = false;
    auto c = base::proc::Child::start(RUDIX_ASSISTANT_BIN, {}, o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) child_ = std::move(c).value();
    return log;
  }

  Client client() const { return Client(port_, token_); }
  json ok(const std::string& command, const json& args = json::object()) {
    auto r = client().invoke(command, args);
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    return r.json();
  }
  json refused(const std::string& command, const json& args = json::object()) {
    auto r = client().invoke(command, args);
    EXPECT_EQ(r.status, 409) << command << ": " << r.body;
    return r.json();
  }
  std::vector<json> statuses() {
    std::vector<json> out;
    for (auto& e : events_->named("board://status")) out.push_back(e.data);
    return out;
  }

  // The setup flow from install to unpairing; returns the screenshot.
  json pairing_flow(const fs::path& home, const std::function<void(const json&)>& check_status,
                    const std::function<void()>& before_unpair = {}) {
    auto boot = ok("app_bootstrap");
    EXPECT_TRUE(boot["verifiedCliVersion"].is_null());
    auto install = ok("cli_install");
    EXPECT_EQ(install["path"], (home / ".rudix-assistant" / "bin" / "tapline").string());
    EXPECT_EQ(install["version"], boot["manifest"]["cli"]["version"]);
    EXPECT_EQ(ok("app_bootstrap")["verifiedCliVersion"], boot["manifest"]["cli"]["version"]);
    auto devices = ok("board_devices");
    EXPECT_FALSE(devices.empty()) << devices.dump();
    auto paired = ok("board_pair", {{"deviceId", devices[0]["id"]}});
    EXPECT_EQ(paired["boardId"].get<std::string>().size(), 12u) << paired.dump();
    EXPECT_TRUE(events_->wait_for(
        [](auto& ev) {
          return std::any_of(ev.begin(), ev.end(),
                             [](auto& e) { return e.name == "board://status"; });
        },
        std::chrono::seconds(120)));
    json first = statuses().at(0);
    EXPECT_EQ(first["reachable"], true) << first.dump();
    EXPECT_EQ(first["paired"], true);
    auto status = ok("board_status");
    EXPECT_EQ(status["boardId"], paired["boardId"]);
    check_status(status);
    auto shot = ok("verify_screenshot");
    EXPECT_GT(shot["width"].get<int>(), 0);
    EXPECT_GT(shot["height"].get<int>(), 0);
    EXPECT_EQ(shot["pngBase64"].get<std::string>().rfind("iVBORw0KGgo", 0),
              0u);  // the PNG signature
    EXPECT_TRUE(ok("verify_press_home").is_null());
    if (before_unpair) before_unpair();

    json empty = {
        {"reachable", false}, {"paired", false},     {"boardId", nullptr},
        {"name", nullptr},    {"firmware", nullptr}, {"mirroring", false},
        {"frozen", false},    {"busy", false},       {"hid", {{"usb", false}, {"ble", false}}},
        {"via", nullptr},     {"network", nullptr}};
    std::size_t before = statuses().size();
    EXPECT_TRUE(ok("board_unpair").is_null());
    EXPECT_TRUE(events_->wait_for(
        [&](auto& ev) {  // runs under the reader's lock: count from `ev` itself
          std::vector<json> now;
          for (auto& e : ev)
            if (e.name == "board://status") now.push_back(e.data);
          return now.size() > before && now.back() == empty;
        },
        std::chrono::seconds(120)))
        << "the empty status after unpairing";
    // Room for three more watcher turns, had the watcher not stopped. On a slow machine
    // this can only miss a fault, never invent one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto after = statuses();
    // The empty status is the last one: nothing from the old watcher follows it. A turn
    // that was already under way when unpairing began may have landed just before it.
    EXPECT_GT(after.size(), before);
    if (after.size() > before) {
      EXPECT_EQ(after.back(), empty);
      EXPECT_EQ(std::count(after.begin() + before, after.end(), empty), 1);
      EXPECT_LE(after.size(), before + 2);
    }
    return shot;
  }

  fs::path root_;
  std::unique_ptr<base::proc::Child> child_;
  std::unique_ptr<EventReader> events_;
  int port_ = 0;
  std::string token_;
};

TEST_F(Assistant, MockHappyFlow) {
  start({{"RUDIX_MOCK", "1"}, {"RUDIX_MOCK_SCENARIO", "happy"}});
  pairing_flow(
      root_ / "tmp" / "rudix-mock-session-happy",
      [](const json& status) { EXPECT_EQ(status["mirroring"], true) << status.dump(); },
      [&] {
        EXPECT_EQ(ok("board_wifi_join", {{"ssid", "home"}, {"password", "password1"}}),
                  json({{"via", "wifi"}}));
      });
}

TEST_F(Assistant, MockFailingScenarios) {
  struct Case {
    const char* scenario;
    std::function<void(Assistant&)> run;
  } cases[] = {
      {"pair-window-closed",
       [](Assistant& a) {
         a.ok("app_bootstrap");
         a.ok("cli_install");
         EXPECT_EQ(a.refused("board_pair")["kind"], "pair_window_closed");
         EXPECT_EQ(a.refused("verify_screenshot")["kind"], "not_paired");
       }},
      {"not-mirroring",
       [](Assistant& a) {
         a.ok("app_bootstrap");
         a.ok("cli_install");
         a.ok("board_pair");
         EXPECT_EQ(a.ok("board_status")["mirroring"], false);
         EXPECT_EQ(a.refused("verify_screenshot")["kind"], "not_mirroring");
       }},
      {"board-busy",
       [](Assistant& a) {
         a.ok("app_bootstrap");
         a.ok("cli_install");
         a.ok("board_pair");
         EXPECT_EQ(a.ok("board_status")["busy"], true);
         EXPECT_EQ(a.refused("verify_press_home")["kind"], "board_busy");
       }},
      {"two-devices",
       [](Assistant& a) {
         a.ok("app_bootstrap");
         a.ok("cli_install");
         EXPECT_EQ(a.ok("board_devices").size(), 2u);
         EXPECT_EQ(a.refused("board_pair")["kind"], "multiple_devices");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    start({{"RUDIX_MOCK", "1"}, {"RUDIX_MOCK_SCENARIO", c.scenario}});
    c.run(*this);
    events_.reset();
    ::kill(child_->pid(), SIGTERM);
    EXPECT_EQ(child_->wait(), 0);
    child_.reset();
  }
}

TEST_F(Assistant, RefusesStrangersAndUnknownCallers) {
  start({{"RUDIX_MOCK", "1"}});
  Client c = client();
  EXPECT_EQ(c.invoke("app_bootstrap", json::object(), {}, false).status, 403);
  EXPECT_EQ(c.invoke("app_bootstrap", json::object(), {{"Host", "attacker.example"}}).status, 403);
  EXPECT_EQ(c.get("/").status, 403);
  auto page = c.get("/?token=" + token_);
  EXPECT_EQ(page.status, 200);
  // The embedded page (the wizard, or the placeholder in builds without npm) loads
  // its script from the assets folder.
  EXPECT_NE(page.body.find("<script"), std::string::npos);
  EXPECT_NE(page.body.find("assets/"), std::string::npos);
  auto before = c.invoke("board_status");
  EXPECT_EQ(before.status, 400);
  EXPECT_TRUE(before.json().contains("bridgeError"));
}

// Clients without the token sending their heads a byte at a time, and event streams
// nobody reads, more of each than the bridge has workers: the owner's commands are
// still answered.
TEST_F(Assistant, OwnerCommandsAreAnsweredWhileSlowHeadsAndUnreadStreamsPileUp) {
  start({{"RUDIX_MOCK", "1"}});
  ok("app_bootstrap");
  Dribbler slow(port_, 64);
  auto unread = rudix::bridge::testing::unread_streams(port_, token_, 33);
  Client c = client();
  c.set_timeout(std::chrono::seconds(30));
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.invoke("links_get").status, 200);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::cout << "8 owner commands under load: " << took.count() << " ms\n";
}

// The browser gets a file to open, never an address: every local user can read a
// process's arguments. The file (this user's only) leads to a one-time code, which gets
// the page in once; the page then learns its token from its session cookie.
TEST_F(Assistant, OpensTheBrowserWithoutTheTokenInAnyArgument) {
  fs::path log = start_with_opener();
  ASSERT_TRUE(child_);
  for (int i = 0; i < 6000 && !fs::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(log)) << "the opener was never started";
  std::ifstream args_file(log);
  std::stringstream args_text;
  args_text << args_file.rdbuf();
  const fs::path folder = root_ / "home" / ".rudix-assistant";
  const fs::path launch = folder / "open-page.html";
  EXPECT_EQ(args_text.str(), launch.string() + "\n");

  struct stat st {};
  ASSERT_EQ(::stat(launch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ifstream page_file(launch);
  std::stringstream page;
  page << page_file.rdbuf();
  std::smatch m;
  const std::string text = page.str();
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"re(url=http://127\.0\.0\.1:(\d+)(/\?code=[0-9a-f]{64})")re")))
      << text;
  port_ = std::stoi(m[1]);
  const std::string address = m[2];
  Client stranger(port_, "");
  auto first = stranger.get(address);
  ASSERT_EQ(first.status, 200);
  auto set_cookie = first.headers.find("Set-Cookie");
  ASSERT_NE(set_cookie, first.headers.end());
  const std::string cookie = set_cookie->second.substr(0, set_cookie->second.find(';'));
  EXPECT_EQ(stranger.get(address).status, 403) << "the code gets the page in once";

  auto session = stranger.get("/session", {{"Cookie", cookie}});
  ASSERT_EQ(session.status, 200);
  token_ = session.json()["token"].get<std::string>();
  ASSERT_EQ(token_.size(), 64u);
  EXPECT_EQ(args_text.str().find(token_), std::string::npos);
  EXPECT_EQ(args_text.str().find("code="), std::string::npos);
  EXPECT_EQ(text.find(token_), std::string::npos);
  ok("app_bootstrap");

  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(child_->wait(), 0);
  child_.reset();
  EXPECT_FALSE(fs::exists(launch)) << "the launch page goes when the program does";
}

#ifdef TAPLINE_SIM_BIN
TEST_F(Assistant, RealAgentCliAndSimulatedBoard) {
  start({}, {"--agent-test-env=TAPLINE_SIM=" TAPLINE_SIM_BIN,
             "--agent-test-env=CLI_SIM_NVS=" + (root_ / "nvs").string()});
  auto shot = pairing_flow(root_ / "home", [](const json& status) {
    EXPECT_EQ(status["reachable"], true);
    EXPECT_TRUE(status["firmware"].is_string()) << status.dump();
  });
  EXPECT_GT(shot["pngBase64"].get<std::string>().size(), 1000u);
}
#endif

}  // namespace
