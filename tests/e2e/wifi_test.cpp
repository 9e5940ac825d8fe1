// The board's Wi-Fi link end to end: the real daemon moves the session from the
// simulated board's pipe (its BLE) to TCP and back, and the interactive join runs
// on a pseudo-terminal.

#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "harness.h"
#include "testsupport/ports.h"
#include "testsupport/terminal.h"

using namespace std::chrono_literals;

namespace {

class Wifi : public e2e::Home {
 protected:
  void SetUp() override {
    e2e::Home::SetUp();
    extraEnv_["TAPLINE_SIM"] = TAPLINE_SIM_BIN;
    extraEnv_["CLI_SIM_NVS"] = root_.string() + "/board.nvs";
    std::string port = std::to_string(testsupport::freeLoopbackPort());
    ASSERT_NE(port, "0");
    extraEnv_["SIM_WIFI_PORT"] = port;
    extraEnv_["TAPLINE_WIFI_PORT"] = port;
  }

  std::string log() { return base::readFile(home_ + "/daemon.log").value_or(""); }

  base::Json ok(const std::vector<std::string>& args) {
    auto r = tapline(args);
    EXPECT_EQ(r.exitCode, 0) << base::join(args, " ") << ": " << r.out << r.err;
    return r.json()["data"];
  }

  // The "net" report once pred holds for it, or the last one after limit.
  template <typename Pred>
  base::Json netUntil(Pred pred, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    base::Json last;
    while (std::chrono::steady_clock::now() < until) {
      last = tapline({"net"}).json()["data"];
      if (pred(last)) return last;
      std::this_thread::sleep_for(250ms);
    }
    return last;
  }
  static bool onVia(const base::Json& d, const char* via) {
    return d.is_object() && d.value("via", "") == via;
  }

  // What the board says about its carriers: "this", "stream" and "snaps".
  base::Json links() {
    auto reply = ok({"device", "send", "sim", "links"});
    auto j = base::parseJson(reply.value("reply", ""));
    return j ? *j : base::Json();
  }
  int snaps(const base::Json& l, const char* carrier) {
    return l.contains("snaps") ? l["snaps"].value(carrier, 0) : -1;
  }
  void screenshot(const std::string& name) {
    auto shot = tapline({"screenshot", "--format", "jpeg", "--output", name});
    ASSERT_EQ(shot.exitCode, 0) << shot.out;
    auto bytes = base::readFile(shot.json()["data"].value("filePath", ""));
    ASSERT_TRUE(bytes && bytes->size() > 100 && (*bytes)[0] == '\xff' && (*bytes)[1] == '\xd8');
  }
};

TEST_F(Wifi, JoinMovesTheSessionToTcpAndItFallsBackToBleWhenTcpDies) {
  ok({"pair"});
  screenshot("before.jpg");
  EXPECT_EQ(links()["this"], "pipe");

  auto joined = ok({"net", "join", "home", "pass", "word"});
  EXPECT_EQ(joined["board"]["mode"], "sta");
  EXPECT_EQ(joined["board"]["ssid"], "home");
  EXPECT_FALSE(joined["board"].contains("pass"));

  auto moved = netUntil([](const base::Json& d) { return onVia(d, "wifi"); });
  ASSERT_TRUE(onVia(moved, "wifi")) << moved.dump();
  EXPECT_EQ(moved["board"]["ip"], "127.0.0.1");
  EXPECT_EQ(moved["prefer"], "auto");
  EXPECT_FALSE(moved.contains("wifi_error"));
  EXPECT_NE(log().find(": session moved to Wi-Fi (127.0.0.1)"), std::string::npos) << log();

  // Commands and video now come over TCP, and the picture with them.
  int pipeSnaps = snaps(links(), "pipe");
  screenshot("over-wifi.jpg");
  auto l = links();
  EXPECT_EQ(l["this"], "wifi");
  EXPECT_EQ(l["stream"], "wifi");
  EXPECT_EQ(snaps(l, "pipe"), pipeSnaps) << "nothing asked for over the pipe meanwhile";

  // The TCP link dies: the session comes back over the pipe, which stayed open.
  ok({"device", "send", "sim", "wifi", "drop"});
  auto back = netUntil([](const base::Json& d) { return onVia(d, "ble"); }, 12s);
  ASSERT_TRUE(onVia(back, "ble")) << back.dump();
  EXPECT_EQ(back["wifi_error"], "Wi-Fi link dropped");
  EXPECT_NE(log().find(": session back on BLE"), std::string::npos) << log();
  screenshot("after-drop.jpg");
  l = links();
  EXPECT_EQ(l["this"], "pipe");
  EXPECT_EQ(l["stream"], "pipe");

  // "via auto" tries again at once; "via ble" comes back at once.
  ok({"net", "via", "auto"});
  ASSERT_TRUE(onVia(netUntil([](const base::Json& d) { return onVia(d, "wifi"); }), "wifi"));
  auto pinned = ok({"net", "via", "ble"});
  EXPECT_EQ(pinned["via"], "ble");
  EXPECT_EQ(pinned["prefer"], "ble");
  std::this_thread::sleep_for(3s);  // more than one check of the manager
  EXPECT_EQ(ok({"net"})["via"], "ble");
  screenshot("pinned.jpg");
  EXPECT_EQ(links()["stream"], "pipe");
}

TEST_F(Wifi, ATcpLinkThatDiesMidCommandStillComesBack) {
  // The board ends the TCP link at its 4th record from the daemon ("stream on"
  // and "net" came first), leaving that command unanswered.
  extraEnv_["SIM_WIFI_DROP_AFTER"] = "4";
  ok({"pair"});
  ok({"net", "join", "home"});
  ASSERT_TRUE(onVia(netUntil([](const base::Json& d) { return onVia(d, "wifi"); }), "wifi"));
  for (int i = 0; i < 3; i++) (void)tapline({"device", "send", "pace"});
  auto back = netUntil([](const base::Json& d) { return onVia(d, "ble"); }, 15s);
  ASSERT_TRUE(onVia(back, "ble")) << back.dump() << log();
  screenshot("after.jpg");
}

TEST_F(Wifi, UnreachableWifiIsReportedAndRetriedLaterEachTime) {
  extraEnv_["SIM_WIFI_IP"] = "192.0.2.1";  // a documentation address: nothing answers
  ok({"pair"});
  ok({"net", "join", "home"});
  const std::string why = "board's Wi-Fi not reachable from this computer (192.0.2.1)";
  auto failed = netUntil([&](const base::Json& d) { return d.value("wifi_error", "") == why; });
  EXPECT_EQ(failed.value("wifi_error", ""), why) << failed.dump();
  EXPECT_EQ(failed["via"], "ble");
  // The second attempt comes 10 s after the first and pushes the next to 20 s.
  auto until = std::chrono::steady_clock::now() + 25s;
  while (log().find(why + "; next attempt in 20s") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(500ms);
  auto text = log();
  auto first = text.find(why + "; next attempt in 10s");
  auto second = text.find(why + "; next attempt in 20s");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(ok({"net"})["via"], "ble");
  screenshot("still-works.jpg");
}

TEST_F(Wifi, AWrongPasswordIsRefusedAndNeverShown) {
  extraEnv_["SIM_WIFI_PASS"] = "right-one";
  ok({"pair"});
  auto refused = tapline({"net", "join", "home", "hunter2", "secret"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.json()["error"], "net: could not join \"home\": wrong password");
  auto joined = ok({"net", "join", "home", "right-one"});
  EXPECT_EQ(joined["board"]["mode"], "sta");
  // Nor through the board's raw answer to "net".
  auto raw = tapline({"device", "send", "net"});
  EXPECT_EQ(raw.exitCode, 0) << raw.out;
  EXPECT_NE(raw.out.find("home"), std::string::npos) << raw.out;
  for (const auto& text : {refused.out, joined.dump(), raw.out, log()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("right-one"), std::string::npos) << text;
  }
}

TEST_F(Wifi, InteractiveJoinPromptsHidesThePasswordAndFollowsTheMove) {
  ok({"pair"});
  auto s =
      testsupport::runOnTerminal(TAPLINE_BIN, {"net", "join"}, env(),
                                 {{"Wi-Fi name (SSID): ", "My Home\n"},
                                  {"Password (empty for an open network): ", "pw-only-typed\n"}});
  EXPECT_EQ(s.exitCode, 0) << s.text;
  const std::string& t = s.text;
  EXPECT_NE(t.find("My Home"), std::string::npos) << "the name is echoed as typed";
  EXPECT_EQ(t.find("pw-only-typed"), std::string::npos) << "the password is not: " << t;
  EXPECT_NE(t.find("Sent over Bluetooth. The board is joining \"My Home\"; put the iPhone on the "
                   "same Wi-Fi to mirror."),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Done: commands and video now go over Wi-Fi (127.0.0.1)."), std::string::npos)
      << t;
  EXPECT_NE(t.find("Screen Mirroring is on. Ready."), std::string::npos) << t;
  // The last line is the "net" reply, unchanged.
  auto lines = base::split(base::trimSpace(t), "\n");
  auto last = base::parseJson(base::trimSpace(lines.back()));
  ASSERT_TRUE(last) << t;
  EXPECT_EQ((*last)["status"], "ok");
  EXPECT_EQ((*last)["data"]["via"], "wifi");
  EXPECT_EQ((*last)["data"]["board"]["ssid"], "My Home");
  EXPECT_EQ(log().find("pw-only-typed"), std::string::npos);
  EXPECT_EQ(ok({"net"}).dump().find("pw-only-typed"), std::string::npos);
}

TEST_F(Wifi, JoinWithoutATerminalReadsTwoLinesOrSaysWhatIsMissing) {
  ok({"pair"});
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"",
       "net join: standard input is not a terminal and holds no Wi-Fi name: give two lines "
       "(name, then password) or run tapline net join SSID [PASSWORD]"},
      {"\n", "no Wi-Fi name given"},
      {"home\n",
       "net join: no password line on standard input (an empty line joins an open "
       "network)"},
  };
  for (const auto& c : cases) {
    auto r = tapline({"net", "join"}, c.input);
    EXPECT_EQ(r.exitCode, 1) << base::quote(c.input);
    EXPECT_EQ(r.json()["error"], c.error) << r.out;
  }
  EXPECT_EQ(ok({"net"})["board"]["mode"], "off") << "nothing was sent to the board";

  // The desktop assistant's way: two lines, nothing else asked.
  auto r = tapline({"net", "join"}, "home\nsecret-pw\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["data"]["via"], "wifi") << r.out;
  EXPECT_EQ(r.err.find("secret-pw"), std::string::npos);
  EXPECT_EQ(r.out.find("secret-pw"), std::string::npos);
}

}  // namespace
