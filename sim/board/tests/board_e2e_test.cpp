// The real tapline-sim, started through the simulator transport, against the CLI's
// side of the protocol: pairing, the handshake, commands and the fault settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "tapline/carrier/sim.h"
#include "tapline/carrier/stream.h"
#include "tapline/proto/commands.h"
#include "tapline/proto/session.h"
#include "tapline/video/chunk.h"
#include "tapline/video/image.h"
#include "testsupport/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
namespace proto = tapline::proto;
namespace fs = std::filesystem;

const proto::ClientId kClient = [] {
  proto::ClientId c;
  for (int i = 0; i < 16; i++) c[i] = static_cast<uint8_t>(0xA0 + i);
  return c;
}();

// A fresh board storage per test and the fault settings it asks for.
class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    nvs_ = (dir_.path() / "nvs.json").string();
    setenv("CLI_SIM_NVS", nvs_.c_str(), 1);
    setenv("SIM_WIFI_PORT", "0", 1);  // any free loopback port, never the board's own
    sim_.Bin = TAPLINE_SIM_BIN;
    sim_.Log = (dir_.path() / "sim.log").string();
  }
  void TearDown() override {
    // Under the sanitizer build the simulator is checked too: its reports land here.
    auto log = base::readFile(sim_.Log).value_or("");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    for (const char* v : kFaults) unsetenv(v);
    unsetenv("CLI_SIM_NVS");
    unsetenv("SIM_WIFI_PORT");
  }

  std::shared_ptr<proto::Link> connect() {
    auto ctx = base::Context::background().withTimeout(5s);
    auto found = sim_.Scan(ctx, 10ms);
    EXPECT_TRUE(found.ok());
    auto link = sim_.Connect(ctx, found->at(0));
    EXPECT_TRUE(link.ok()) << link.error().message();
    return *link;
  }

  base::Result<proto::Paired> pair(const std::shared_ptr<proto::Link>& link) {
    auto p = proto::Pair(base::Context::background().withTimeout(5s), link, kClient);
    if (p.ok()) paired_ = *p;
    return p;
  }

  base::Result<std::shared_ptr<proto::Session>> hello(const std::shared_ptr<proto::Link>& link) {
    return proto::Hello(base::Context::background().withTimeout(5s), link, kClient,
                        [this](const proto::BoardId& id) -> std::optional<proto::Key32> {
                          if (!paired_ || paired_->board != id) return std::nullopt;
                          return paired_->key;
                        });
  }

  // Sends one command and waits for its reply; statuses seen meanwhile are kept.
  base::Result<std::string> ask(proto::Session& s, const std::string& command,
                                std::chrono::milliseconds wait = 5s) {
    auto id = std::to_string(++nextId_);
    TRY_STATUS(s.Send(proto::CommandText(nextId_, command)));
    auto ctx = base::Context::background().withTimeout(wait);
    for (;;) {
      auto frame = s.Recv().recv(ctx);
      if (!frame) return base::Error(s.Recv().closed() ? proto::kSessionLost : "no reply");
      TRY(proto::Decoded d, s.Decode(*frame));
      if (!d.ok) continue;
      keep(d);
      if (d.kind != proto::kKindReply) continue;
      auto r = proto::SplitReply(d.payload);
      if (r.id == id) return r.reply;
    }
  }

  // Reads whatever the board sends for a while, keeping statuses and video.
  void listen(proto::Session& s, std::chrono::milliseconds howLong) {
    auto ctx = base::Context::background().withTimeout(howLong);
    while (auto frame = s.Recv().recv(ctx)) {
      auto d = s.Decode(*frame);
      if (d.ok()) keep(*d);
    }
  }

  void keep(const proto::Decoded& d) {
    if (!d.ok) return;
    if (d.kind == proto::kKindStatus) statuses_.push_back(*base::parseJson(d.payload));
    if (d.kind == proto::kKindVideo) {
      if (auto unit = reassembler_.Feed(d.payload)) units_.push_back(*unit);
    }
  }

  // A paired session with the video turned on.
  std::shared_ptr<proto::Session> streaming() {
    link_ = connect();
    EXPECT_TRUE(pair(link_).ok());
    auto s = hello(link_);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return nullptr;
    EXPECT_EQ(*ask(**s, "stream on"), "ok");
    return *s;
  }

  static constexpr const char* kFaults[] = {
      "SIM_PAIR_WINDOW", "SIM_DROP_AFTER",   "SIM_BUSY",        "SIM_OWNER_APP",
      "SIM_REPLY_DELAY", "SIM_SKIP_COUNTER", "SIM_PHONE",       "SIM_MIRRORING",
      "SIM_FROZEN",      "SIM_STALLED",      "SIM_SCREEN_SIZE", "SIM_STATUS_EVERY"};
  testsupport::ScratchDir dir_{"tapline-sim-e2e"};
  std::string nvs_;
  tapline::carrier::Sim sim_;
  std::optional<proto::Paired> paired_;
  uint64_t nextId_ = 0;
  std::vector<base::Json> statuses_;
  tapline::video::Reassembler reassembler_;
  std::vector<tapline::video::AU> units_;  // complete access units received
  std::shared_ptr<proto::Link> link_;
};

TEST_F(SimBoard, PairsThenAnswersTheCommandTable) {
  auto link = connect();
  auto p = pair(link);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(proto::hexOf(p->board).substr(8), "6ad5");  // the advertised suffix
  // A real board's ID is its USB MAC with the last byte plus one; the simulated USB
  // side (the assistant's simulated flash board) reports a0:b1:c2:d3:6a:d4.
  EXPECT_EQ(proto::hexOf(p->board), "a0b1c2d36ad5");
  auto s = hello(link);
  ASSERT_TRUE(s.ok()) << s.error().message();

  struct Case {
    std::string command;
    std::string reply;  // exact, or a prefix when it ends in '*'
  } cases[] = {
      {"stream on", "ok"},
      {"listen raw on", "ok"},
      {"pace", "ok 1"},
      {"snap", "ok"},
      {"crash", "ok power-on reset (simulated board)"},
      {"net", R"(ok {"mode":"off"})"},
      {R"(net {"mode":"sta","pass":"pw","ssid":"Home Net"})", "ok"},
      {"heard", R"(ok {"app":1,"lines":[]})"},
      {"home", "ok"},
      {"move 30 0", "ok"},
      {"move 0 12", "ok"},
      {"press", "ok"},
      {"release", "ok"},
      {"click", "ok"},
      {"type hello", "ok"},
      {"key space", "ok"},
      {"abs 16384 16384", "ok"},
      {"abs 16384 16384 400", "ok"},
      {"homescreen", "ok"},
      {"logs 0 200", "ok *"},
      {"fly away", "err unknown command: fly"},
  };
  for (const auto& c : cases) {
    auto r = ask(**s, c.command);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().message();
    if (!c.reply.empty() && c.reply.back() == '*') {
      EXPECT_EQ(r->rfind(c.reply.substr(0, c.reply.size() - 1), 0), 0u) << c.command << ": " << *r;
    } else {
      EXPECT_EQ(*r, c.reply) << c.command;
    }
  }
  auto net = ask(**s, "net");
  ASSERT_TRUE(net.ok());
  auto netJson = *base::parseJson(net->substr(3));
  EXPECT_EQ(netJson["mode"], "sta");
  EXPECT_EQ(netJson["ssid"], "Home Net");
  EXPECT_EQ(netJson["pass"], "pw");
  EXPECT_EQ(netJson["ip"], "127.0.0.1");  // the simulated board reaches only loopback

  // The drawn phone: the pen went to the middle, nothing had the keyboard.
  auto st = ask(**s, "state");
  ASSERT_TRUE(st.ok());
  auto phone = *base::parseJson(st->substr(3));
  EXPECT_EQ(phone["x"], 585);
  EXPECT_EQ(phone["y"], 1266);
  EXPECT_EQ(phone["typed"], "");
  EXPECT_EQ(phone["view"], "home");

  // The log page: NEXT TOTAL TEXT, with newlines escaped.
  auto page = ask(**s, "logs 0 200");
  auto fields = base::split(page->substr(3), " ");
  ASSERT_GE(fields.size(), 3u);
  EXPECT_GT(*base::parseInt(fields[1]), 0);
  EXPECT_NE(page->find("\\n"), std::string::npos);
  EXPECT_EQ(page->find('\n'), std::string::npos);

  // Statuses came at the start and on changes, with the keys the daemon reads.
  ASSERT_FALSE(statuses_.empty());
  const auto& last = statuses_.back();
  for (const char* key :
       {"ap", "up", "owner", "busy", "net", "ip", "src", "w", "h", "fz", "vage"}) {
    EXPECT_TRUE(last.contains(key)) << key;
  }
  EXPECT_EQ(last["net"], "sta");
  EXPECT_EQ(last["ap"], "streaming");
  EXPECT_EQ(last["src"], "iPhone 14");
  EXPECT_EQ(last["w"], 1170);
  EXPECT_EQ(last["h"], 2532);
  (void)link->Close();

  // The key survives a restart of the board: Hello works again without pairing.
  auto again = connect();
  auto s2 = hello(again);
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  EXPECT_EQ((*s2)->BoardID, p->board);
  auto net2 = *base::parseJson(ask(**s2, "net")->substr(3));
  EXPECT_EQ(net2["ssid"], "Home Net");  // kept in the board's storage
}

TEST_F(SimBoard, WiFiLinkAfterJoiningANetwork) {
  auto link = connect();
  ASSERT_TRUE(pair(link).ok());
  auto ble = hello(link);
  ASSERT_TRUE(ble.ok());
  ASSERT_EQ(*ask(**ble, R"(net {"mode":"ap"})"), "ok");
  auto net = *base::parseJson(ask(**ble, "net")->substr(3));
  ASSERT_TRUE(net.contains("port")) << net.dump();
  int port = net["port"];

  auto tcp = tapline::carrier::dialStream(base::Context::background().withTimeout(2s),
                                      net["ip"].get<std::string>(), static_cast<uint16_t>(port));
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();
  auto wifi = hello(*tcp);
  ASSERT_TRUE(wifi.ok()) << wifi.error().message();
  EXPECT_EQ((*wifi)->BoardID, (*ble)->BoardID);
  EXPECT_EQ(*ask(**wifi, "stream on"), "ok");
  EXPECT_EQ(*ask(**wifi, "move 5 0"), "ok");
  // The BLE link stays usable underneath, with its own session and counters.
  EXPECT_EQ(*ask(**ble, "pace"), "ok 1");
  EXPECT_EQ(statuses_.back()["wport"], port);
  (void)(*tcp)->Close();
}

TEST_F(SimBoard, PairingOutsideTheWindowGivesTheBoardsWords) {
  // The window opens when the simulator starts, which a loaded machine can delay
  // past any wait here: one a millisecond long has closed by the time the
  // simulator has set itself up and reads the request, however late it started.
  setenv("SIM_PAIR_WINDOW", "1ms", 1);
  auto link = connect();
  std::this_thread::sleep_for(500ms);
  auto late = pair(link);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(
      late.error().message(),
      "pairing window expired: unplug the board and plug it in again, then pair within 3 minutes");

  setenv("SIM_PAIR_WINDOW", "0", 1);
  auto closed = pair(connect());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message().rfind("pairing window closed", 0), 0u);
}

TEST_F(SimBoard, ABoardThatForgotTheClientSaysNotPaired) {
  {
    auto link = connect();
    ASSERT_TRUE(pair(link).ok());
    ASSERT_TRUE(hello(link).ok());
  }
  // The board was unpaired in the phone app: its storage no longer knows us.
  auto doc = *base::parseJson(*base::readFile(nvs_));
  doc["clients"] = base::Json::object();
  ASSERT_TRUE(base::writeFileAtomic(nvs_, doc.dump()).ok());
  auto s = hello(connect());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "not paired");
}

TEST_F(SimBoard, DropFaultClosesTheLink) {
  setenv("SIM_DROP_AFTER", "2", 1);
  auto link = connect();
  ASSERT_TRUE(pair(link).ok());
  auto s = hello(link);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*ask(**s, "pace"), "ok 1");
  // The second record is never answered: the board hangs up, the queue ends, writes fail.
  EXPECT_FALSE(ask(**s, "pace").ok());
  auto ctx = base::Context::background().withTimeout(5s);
  while (link->Recv().recv(ctx)) {
  }
  EXPECT_TRUE(link->Recv().closed());
  EXPECT_EQ(link->Write("\x10x").error().message(), "session lost (reconnect)");
}

TEST_F(SimBoard, BusyAndOwnerFaults) {
  setenv("SIM_BUSY", "1", 1);
  setenv("SIM_OWNER_APP", "1", 1);
  auto link = connect();
  ASSERT_TRUE(pair(link).ok());
  auto s = hello(link);
  ASSERT_TRUE(s.ok());
  auto r = ask(**s, "stream on");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(proto::ParseReply(*r).kind, proto::Reply::kBusy);
  ASSERT_FALSE(statuses_.empty());
  EXPECT_EQ(statuses_[0]["owner"], "app");
  EXPECT_EQ(statuses_[0]["busy"], 1);
}

TEST_F(SimBoard, SkippedControlCounterEndsTheSession) {
  setenv("SIM_SKIP_COUNTER", "1", 1);  // the first status goes out, then one is "lost"
  auto link = connect();
  ASSERT_TRUE(pair(link).ok());
  auto s = hello(link);
  ASSERT_TRUE(s.ok());
  auto r = ask(**s, "pace");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "session lost (reconnect)");
}

TEST_F(SimBoard, ReplyDelay) {
  setenv("SIM_REPLY_DELAY", "600ms", 1);
  auto link = connect();
  ASSERT_TRUE(pair(link).ok());
  auto s = hello(link);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(ask(**s, "pace", 100ms).ok());  // not yet
  // The late reply still arrives under its own id; the next command gets its own.
  EXPECT_EQ(*ask(**s, "click", 5s), "ok");
}

TEST_F(SimBoard, PlainPhoneHasNoScreen) {
  setenv("SIM_PHONE", "plain", 1);
  auto s = streaming();
  ASSERT_TRUE(s);
  for (const char* c : {"type hello", "key space", "click"}) EXPECT_EQ(*ask(*s, c), "ok") << c;
  auto phone = *base::parseJson(ask(*s, "state")->substr(3));
  EXPECT_EQ(phone["typed"], "hello ");
  EXPECT_EQ(phone["clicks"], 1);
  EXPECT_EQ(*ask(*s, "sim png /tmp/never.png"), "err sim: this phone has no screen");
  listen(*s, 1500ms);
  EXPECT_TRUE(units_.empty());
  EXPECT_EQ(statuses_.back()["ap"], "idle");
  EXPECT_EQ(statuses_.back()["src"], "sim-phone");
}

TEST_F(SimBoard, DrawnPhoneStreamsItsScreen) {
  setenv("SIM_STATUS_EVERY", "500ms", 1);
  auto s = streaming();
  ASSERT_TRUE(s);
  listen(*s, 3s);
  // The stream opens with parameter sets and a key frame: a viewer can start there.
  ASSERT_GE(units_.size(), 2u);
  EXPECT_TRUE(units_[0].config());
  EXPECT_TRUE(units_[1].key());
  EXPECT_GT(statuses_.back().value("vage", 0), 0);

  // "snap" restarts the picture with a fresh key frame.
  units_.clear();
  EXPECT_EQ(*ask(*s, "snap"), "ok");
  listen(*s, 1500ms);
  auto config = std::find_if(units_.begin(), units_.end(), [](auto& u) { return u.config(); });
  ASSERT_NE(config, units_.end());
  ASSERT_NE(config + 1, units_.end());
  EXPECT_TRUE((config + 1)->key());

  // "sim png" writes what was drawn.
  std::string png = (dir_.path() / "drawn.png").string();
  EXPECT_EQ(*ask(*s, "sim png " + png), "ok");
  auto img = tapline::video::decodePng(*base::readFile(png));
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 1170);
  EXPECT_EQ(img->height, 2532);
  EXPECT_EQ(ask(*s, "sim png")->rfind("err usage: sim png PATH", 0), 0u);
}

// "abs X Y MS" answers at once; the pen gets there over MS, and pointer commands
// after it wait for it to arrive.
TEST_F(SimBoard, PenGlidesAndLaterPointerCommandsWait) {
  auto s = streaming();
  ASSERT_TRUE(s);
  EXPECT_EQ(*ask(*s, "abs 0 0"), "ok");
  EXPECT_EQ(*ask(*s, "abs 32767 32767 2000"), "ok");
  auto underway = *base::parseJson(ask(*s, "state")->substr(3));
  EXPECT_LT(underway["x"], 1169);
  EXPECT_EQ(*ask(*s, "press"), "ok");
  auto there = *base::parseJson(ask(*s, "state")->substr(3));
  EXPECT_EQ(there["x"], 1169);
  EXPECT_EQ(there["y"], 2531);
  EXPECT_EQ(*ask(*s, "release"), "ok");
  EXPECT_EQ(ask(*s, "abs 40000 0 400")->rfind("err usage: abs", 0), 0u);
}

TEST_F(SimBoard, ScreenSettings) {
  struct Case {
    const char* var;
    const char* value;
    const char* key;
    base::Json want;
    bool video;  // units arrive
  } cases[] = {
      {"SIM_SCREEN_SIZE", "600x800", "w", 600, true},
      {"SIM_MIRRORING", "off", "ap", "idle", false},
      {"SIM_FROZEN", "1", "fz", 1, true},
      {"SIM_STALLED", "1", "ap", "streaming", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    setenv(c.var, c.value, 1);
    units_.clear();
    statuses_.clear();
    reassembler_ = tapline::video::Reassembler();
    auto s = streaming();
    ASSERT_TRUE(s);
    listen(*s, 2500ms);
    ASSERT_FALSE(statuses_.empty());
    EXPECT_EQ(statuses_.back()[c.key], c.want);
    EXPECT_EQ(!units_.empty(), c.video);
    (void)link_->Close();
    unsetenv(c.var);
  }
}

TEST_F(SimBoard, BadScreenSettingsStopTheSimulator) {
  struct Case {
    const char* var;
    const char* value;
  } cases[] = {{"SIM_SCREEN_SIZE", "601x800"},
               {"SIM_SCREEN_SIZE", "big"},
               {"SIM_MIRRORING", "maybe"},
               {"SIM_PHONE", "rotary"}};
  for (const auto& c : cases) {
    base::proc::Options o;
    o.extraEnv[c.var] = c.value;
    auto r = base::proc::run(base::Context::background(), TAPLINE_SIM_BIN, {}, "", 10s, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, 2) << c.var << "=" << c.value;
    EXPECT_NE(r->err.find(std::string("bad ") + c.var), std::string::npos) << r->err;
  }
}

}  // namespace
