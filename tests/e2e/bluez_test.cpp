// The real tapline over the BlueZ transport: a private bus, fake-bluez on it with the
// simulated board behind, and tapline pointed at that bus. Everything a user does
// over Bluetooth goes through D-Bus calls, notification descriptors or property
// changes, and GATT values cut to the link's MTU.

#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "harness.h"
#include "tapline/video/image.h"
#include "tapline/video/picture_diff.h"
#include "test_bus.h"

using namespace std::chrono_literals;

namespace {

// A small phone screen keeps key frames (and the MTU 23 runs) short.
constexpr int kW = 390, kH = 844;
constexpr const char* kUnavailableTail = " (is Bluetooth on, and allowed for this terminal?)";

class Bluez : public e2e::Home {
 protected:
  void SetUp() override {
    e2e::Home::SetUp();
    auto bus = sim::bluez::TestBus::start();
    ASSERT_TRUE(bus.ok()) << bus.error().message();
    bus_ = std::move(*bus);
    extraEnv_["TAPLINE_BLUEZ_BUS"] = bus_->address();
  }
  void TearDown() override {
    tapline({"daemon", "stop"});
    auto log = base::readFile(home_ + "/daemon.log").value_or("");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    bus_.reset();
    e2e::Home::TearDown();
  }
  void fake(std::map<std::string, std::string> settings = {}) {
    settings["CLI_SIM_NVS"] = (root_ / nvs_).string();
    settings["SIM_SCREEN_SIZE"] = std::to_string(kW) + "x" + std::to_string(kH);
    ASSERT_TRUE(bus_->startFake(FAKE_BLUEZ_BIN, settings).ok());
  }
  std::string reply(const std::vector<std::string>& args) {
    auto r = tapline(args);
    EXPECT_EQ(r.exitCode, 0) << base::join(args, " ") << ": " << r.out << r.err;
    return r.json()["data"].value("reply", "");
  }
  std::string log() { return base::readFile(home_ + "/daemon.log").value_or(""); }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  std::unique_ptr<sim::bluez::TestBus> bus_;
  std::string nvs_ = "board.nvs";
};

// The whole road at the usual MTU, at the smallest one (every frame but the
// shortest cut into 20-byte values and joined again, both ways), and with
// notifications as property changes instead of a descriptor.
TEST_F(Bluez, DevicesPairInfoScreenshotAndTap) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> settings;
  };
  for (const Case& c :
       {Case{"mtu 517", {}}, Case{"mtu 23", {{"FAKE_BLUEZ_MTU", "23"}}},
        Case{"mtu 23, values", {{"FAKE_BLUEZ_MTU", "23"}, {"FAKE_BLUEZ_NOTIFY", "value"}}}}) {
    SCOPED_TRACE(c.label);
    tapline({"daemon", "stop"});
    // A new agent home and a new board for each case.
    home_ = (root_ / (std::string("home ") + c.label)).string();
    nvs_ = std::string("board ") + c.label + ".nvs";
    fake(c.settings);

    auto devices = tapline({"devices"});
    ASSERT_EQ(devices.exitCode, 0) << devices.out << devices.err;
    auto list = devices.json()["data"]["devices"];
    ASSERT_EQ(list.size(), 1u) << devices.out;
    std::string name = list[0]["name"];
    EXPECT_TRUE(std::regex_match(name, std::regex("Tapline [0-9A-F]{4}"))) << name;
    EXPECT_EQ(list[0]["state"], "online");
    EXPECT_EQ(list[0]["paired"], false);

    auto pair = tapline({"pair"});
    ASSERT_EQ(pair.exitCode, 0) << pair.out;
    std::string id = pair.json()["data"]["id"];
    EXPECT_EQ(base::toLower(name.substr(8)), id.substr(8));

    auto info = tapline({"device", "info", "--device", id.substr(8)});
    ASSERT_EQ(info.exitCode, 0) << info.out;
    EXPECT_EQ(info.json()["data"]["id"], id);

    // The screenshot is what the phone drew: H.264 that came through whole.
    std::string shotPath = (root_ / "shot.png").string();
    auto shot = tapline({"screenshot", "--output", shotPath});
    ASSERT_EQ(shot.exitCode, 0) << shot.out;
    EXPECT_EQ(shot.json()["data"]["width"], kW);
    EXPECT_EQ(shot.json()["data"]["height"], kH);
    std::string simPath = (root_ / "sim.png").string();
    EXPECT_EQ(reply({"device", "send", "sim", "png", simPath}), "");
    auto a = tapline::video::decodeImage(base::readFile(shotPath).value_or(""));
    auto b = tapline::video::decodeImage(base::readFile(simPath).value_or(""));
    ASSERT_TRUE(a.ok() && b.ok());
    auto d = tapline::video::pictureDiff(*a, *b);
    EXPECT_LT(d.mean, 3) << "far " << d.farFraction;

    // A tap reaches the phone as a click.
    (void)reply({"device", "send", "sim", "events"});  // forget earlier events
    auto tap = tapline({"io", "tap", std::to_string(kW / 2) + "," + std::to_string(kH * 3 / 4)});
    ASSERT_EQ(tap.exitCode, 0) << tap.out;
    auto events = base::parseJson(reply({"device", "send", "sim", "events"}));
    ASSERT_TRUE(events.has_value());
    EXPECT_NE((*events)["events"].dump().find("click"), std::string::npos) << events->dump();
  }
}

TEST_F(Bluez, AdapterStatesAreToldAsTheyAre) {
  struct Case {
    const char* adapter;
    std::string reason;
  };
  for (const Case& c : {Case{"off", "the Bluetooth adapter is powered off"},
                        Case{"none", "no Bluetooth adapter"}}) {
    SCOPED_TRACE(c.adapter);
    tapline({"daemon", "stop"});
    fake({{"FAKE_BLUEZ_ADAPTER", c.adapter}});
    auto r = tapline({"devices"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.json()["error"], "bluetooth unavailable: " + c.reason + kUnavailableTail) << r.out;
  }
}

TEST_F(Bluez, BusThatRefusesThisUser) {
  bus_.reset();
  auto bus = sim::bluez::TestBus::start(/*refuseBluez=*/true);
  ASSERT_TRUE(bus.ok()) << bus.error().message();
  bus_ = std::move(*bus);
  extraEnv_["TAPLINE_BLUEZ_BUS"] = bus_->address();
  fake();
  auto r = tapline({"devices"});
  EXPECT_EQ(r.exitCode, 1);
  std::string err = r.json()["error"];
  // The bus's own words for the refusal sit inside the brackets.
  EXPECT_EQ(
      err.rfind("bluetooth unavailable: not authorised to use Bluetooth (Rejected send message", 0),
      0u)
      << err;
  EXPECT_TRUE(base::endsWith(err, std::string(")") + kUnavailableTail)) << err;
}

TEST_F(Bluez, NoBlueZOnTheBus) {
  auto r = tapline({"devices"});  // the bus is up, nothing owns org.bluez
  EXPECT_EQ(r.json()["error"], std::string("bluetooth unavailable: the Bluetooth service (BlueZ) "
                                           "is not running") +
                                   kUnavailableTail);
}

// A board that offered the CLI once and now has both Bluetooth slots held (it
// advertises the phone app's service alone; BlueZ's device cache still lists the
// CLI service): "devices" says it is unreachable and why, and a board request is
// told so at once instead of trying to connect.
TEST_F(Bluez, BoardWithBothSlotsHeldIsNearButNotTakingACliLink) {
  const std::string slotsHeld =
      "near, but not taking a CLI link: both of its Bluetooth slots are held (the phone, and "
      "often macOS keeping it as a keyboard). On this Mac: System Settings > Bluetooth > the "
      "board > Forget This Device, then try again";
  fake({{"FAKE_BLUEZ_OFFERS", "cli,app"}});
  auto first = tapline({"devices"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  ASSERT_EQ(first.json()["data"]["devices"].size(), 1u) << first.out;
  EXPECT_EQ(first.json()["data"]["devices"][0]["state"], "online");

  auto devices = tapline({"devices"});
  ASSERT_EQ(devices.exitCode, 0) << devices.out << devices.err;
  auto list = devices.json()["data"]["devices"];
  ASSERT_EQ(list.size(), 1u) << devices.out;
  EXPECT_EQ(list[0]["state"], "unreachable") << devices.out;
  EXPECT_EQ(list[0].value("reason", ""), slotsHeld);
  std::string suffix = base::toLower(list[0]["name"].get<std::string>().substr(8));

  auto info = tapline({"device", "info"});
  EXPECT_EQ(info.exitCode, 1) << info.out;
  EXPECT_EQ(info.json().value("error", ""), "board " + suffix + " is " + slotsHeld) << info.out;
}

TEST_F(Bluez, RefusedConnectionNamesTheBoardAndTheReason) {
  fake({{"FAKE_BLUEZ_CONNECT", "refuse"}});
  auto r = tapline({"pair"});
  EXPECT_EQ(r.exitCode, 1);
  std::string err = r.json()["error"];
  EXPECT_TRUE(std::regex_match(err, std::regex("connect to Tapline [0-9A-F]{4}: "
                                               "le-connection-abort-by-local")))
      << err;
}

TEST_F(Bluez, DisconnectMidCommandIsReportedOnceThenReconnects) {
  fake();
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  tapline({"daemon", "stop"});
  // Each connection: HELLO, "stream on", one command; the fourth frame never arrives.
  fake({{"FAKE_BLUEZ_DROP_AFTER", "4"}});
  size_t logged = log().size();
  std::vector<std::string> errors;
  for (int i = 0; i < 3; i++) {
    auto r = tapline({"device", "send", "click"});
    if (r.exitCode != 0) errors.push_back(r.json()["error"]);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "session lost (reconnect)");
  auto l = log().substr(logged);
  EXPECT_EQ(count(l, ": connected ("), 2) << l;
  EXPECT_EQ(count(l, ": session ended: session lost (reconnect)"), 1) << l;
}

TEST_F(Bluez, SlowNotificationsStillCarryWholeFrames) {
  fake({{"FAKE_BLUEZ_MTU", "23"}, {"FAKE_BLUEZ_NOTIFY_DELAY", "1ms"}, {"SIM_PHONE", "plain"}});
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  auto info = tapline({"device", "info"});
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_TRUE(info.json()["data"]["age_ms"].is_number()) << info.out;
  // A reply longer than many notifications: the board's log page.
  std::string page = reply({"device", "send", "logs", "0", "4000"});
  EXPECT_GT(page.size(), 100u);
}

}  // namespace
