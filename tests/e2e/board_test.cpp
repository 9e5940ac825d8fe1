// The daemon and the simulated board program, end to end: pairing, selection,
// status, raw commands and the link faults a real board shows.

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "base/strings.h"
#include "harness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Board : public e2e::Home {
 protected:
  void SetUp() override {
    e2e::Home::SetUp();
    nvs_ = root_.string() + "/board.nvs";
    extraEnv_["TAPLINE_SIM"] = TAPLINE_SIM_BIN;
    extraEnv_["CLI_SIM_NVS"] = nvs_;
  }
  std::string log() { return base::readFile(home_ + "/daemon.log").value_or(""); }
  int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  std::string nvs_;
};


TEST_F(Board, PairListInfoAndSend) {
  auto before = tapline({"devices"});
  ASSERT_EQ(before.exitCode, 0) << before.out;
  EXPECT_EQ(before.json()["data"]["devices"][0]["paired"], false);

  auto pair = tapline({"pair"});
  ASSERT_EQ(pair.exitCode, 0) << pair.out;
  std::string id = pair.json()["data"]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(pair.json()["data"]["message"], "paired");

  auto devices = tapline({"devices"});
  auto list = devices.json()["data"]["devices"];
  ASSERT_EQ(list.size(), 1u) << devices.out;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["paired"], true);
  EXPECT_EQ(list[0]["connected"], true);

  std::this_thread::sleep_for(100ms);  // the board's first status
  auto info = tapline({"device", "info", "--device", id.substr(8)});
  ASSERT_EQ(info.exitCode, 0) << info.out;
  auto data = info.json()["data"];
  EXPECT_EQ(data["id"], id);
  EXPECT_EQ(data["name"], list[0]["name"]);
  EXPECT_EQ(data["listen"].dump(), R"({"mode":"phone","on":false})");
  EXPECT_TRUE(data["age_ms"].is_number()) << info.out;

  auto sent = tapline({"device", "send", "click"});
  EXPECT_EQ(sent.out, "{\"status\":\"ok\",\"data\":{\"reply\":\"\"}}\n");
  auto bad = tapline({"device", "send", "frobnicate", "now"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.json()["status"], "error");

  auto unknown = tapline({"device", "info", "--device", "ffff"});
  EXPECT_EQ(unknown.json()["error"],
            "board ffff not found (is it plugged into the iPhone and near this computer?) If it was found "
            "before: both of its Bluetooth slots may be held (the iPhone, and a CLI on another computer or "
            "another session); it advertises nothing then. Close the other CLI, or wait for it to finish.");
}

// A command that would not fit into one frame of the board link is refused
// before it is sent, saying what was too long; the session carries on.
TEST_F(Board, ACommandTooLongForTheLinkIsRefusedAndTheSessionLives) {
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  const std::string combo(65600, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string word;
  } cases[] = {
      {{"io", "keys", combo}, "key"},
      {{"device", "send", "type " + combo}, "type"},
  };
  for (const auto& c : cases) {
    auto r = tapline(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.word;
    std::string err = r.json().value("error", "");
    EXPECT_EQ(err.rfind(c.word + ": too long for the board (", 0), 0u) << err;
    auto after = tapline({"device", "send", "click"});
    EXPECT_EQ(after.exitCode, 0) << c.word << ": " << after.out;
  }
  auto l = log();
  EXPECT_EQ(count(l, "session ended"), 0) << l;
  EXPECT_EQ(count(l, ": connected ("), 1) << l;
}

TEST_F(Board, PairingAfterTheWindowClosedReportsTheBoardsWords) {
  extraEnv_["SIM_PAIR_WINDOW"] = "0";
  auto pair = tapline({"pair"});
  EXPECT_EQ(pair.exitCode, 1);
  std::string err = pair.json()["error"];
  EXPECT_NE(err.find("pairing window"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(home_ + "/config.json") &&
               base::readFile(home_ + "/config.json")->find("\"key\"") != std::string::npos);
}

TEST_F(Board, BoardThatForgotThisClient) {
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  tapline({"daemon", "stop"});
  // The board loses its memory of this client (unpaired in the app).
  auto doc = base::parseJson(*base::readFile(nvs_));
  ASSERT_TRUE(doc);
  (*doc)["clients"] = base::Json::object();
  ASSERT_TRUE(base::writeFileAtomic(nvs_, doc->dump()).ok());
  std::this_thread::sleep_for(300ms);
  auto info = tapline({"device", "info"});
  EXPECT_EQ(info.json()["error"],
            "not paired with this board: run tapline pair (within 3 minutes of plugging the board in)");
}

TEST_F(Board, DroppedLinkIsReportedOnceThenReconnects) {
  extraEnv_["SIM_DROP_AFTER"] = "3";  // stream on, one command, then the link ends on the next
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  std::vector<std::string> errors;
  for (int i = 0; i < 3; i++) {
    auto r = tapline({"device", "send", "click"});
    if (r.exitCode != 0) errors.push_back(r.json()["error"]);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "session lost (reconnect)");
  auto l = log();
  EXPECT_EQ(count(l, ": connected ("), 2) << l;
  EXPECT_EQ(count(l, ": session ended: session lost (reconnect)"), 1) << l;
}

TEST_F(Board, AppBusyMakesNewConnectionsFailFast) {
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  tapline({"daemon", "stop"});
  size_t logged = log().size();
  extraEnv_["SIM_BUSY"] = "1";
  auto first = tapline({"device", "info"});
  EXPECT_NE(first.json()["error"].get<std::string>().find("busy: the app is using the board"), std::string::npos)
      << first.out;
  auto second = tapline({"device", "info"});
  EXPECT_EQ(second.json()["error"], "busy: the app is using the board; try again when it's closed");
  EXPECT_EQ(count(log().substr(logged), ": connected ("), 0);
}

TEST_F(Board, ClientHangingUpCancelsItsRequest) {
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  tapline({"daemon", "stop"});
  // A daemon that logs requests, and a board that answers every command after 3 s.
  extraEnv_["TAPLINE_DEBUG"] = "1";
  extraEnv_["SIM_REPLY_DELAY"] = "3s";
  ASSERT_EQ(tapline({"device", "info"}).exitCode, 0);
  // A client sends its request and hangs up before the board answers. The test
  // plays that client on the daemon's socket, so the hang-up comes exactly after
  // the request, however busy the machine.
  {
    auto client = base::dialUnix(home_ + "/daemon.sock", 10s);
    ASSERT_TRUE(client.ok()) << client.error().message();
    std::string request = R"({"cmd":"send","text":"click"})" "\n";
    ASSERT_TRUE(base::writeAll(client->get(), request).ok());
  }
  std::smatch m;
  std::string l;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    l = log();
    // Either the board was asked and the daemon stopped waiting for it, or the
    // hang-up came first and the command was never sent.
    if (std::regex_search(
            l, m,
            std::regex(
                R"(debug: send device="" -> error (click: no reply from the board|context canceled) \(([0-9.]+)(m?s)\))")))
      break;
    std::this_thread::sleep_for(100ms);
  }
  // The board would have answered "ok": an error here means the request ended with its client.
  ASSERT_FALSE(m.empty()) << l;
}

}  // namespace
