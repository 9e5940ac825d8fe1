// The Android screen share from the daemon's side: the phone clock, ticks, each
// message kind, the Android decision and the pen, and whole shares against the
// simulated phone app (real TCP on loopback, the real handshake).

#include "tapline/board/phone.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "android_share.h"
#include "answering_board.h"
#include "base/net.h"
#include "scoped_env.h"
#include "tapline/board/conn.h"
#include "tapline/verbs/screen.h"
#include "tapline/video/image.h"

using namespace std::chrono_literals;
using namespace tapline;
using namespace tapline::board;
using tapline::verbs::videoState;

namespace {

using answering::kBoard;

video::SysTime atMs(int64_t ms) {
  return video::SysTime(std::chrono::milliseconds(ms));
}
int64_t msOf(video::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

using tapline::board::testing::ScopedEnv;

// Eight bytes, lowest first: 1000 (0x3E8) becomes E8 03 and six zeros. The cast to unsigned comes
// before the shift, so negative times work too.
std::string le64(int64_t v) {
  std::string out;
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  return out;
}

std::string jpegOf(int w, int h, uint8_t shade) {
  video::Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i++) img.pix[i] = i % 4 == 3 ? 255 : shade;
  return *video::encodeJpeg(img, 90);
}

// The layout of a frame message: 8 bytes of phone time, 1 byte of rotation, then the picture. A
// payload under 9 bytes therefore cannot hold the header.
std::string framePayload(int64_t phoneMs, uint8_t rotation, std::string_view image) {
  return le64(phoneMs) + std::string(1, static_cast<char>(rotation)) + std::string(image);
}

}  // namespace

// The offset is the smallest difference between arrival time and phone time seen so far, and local
// time is phone time plus that offset. A message that took longer gives a larger difference, so it
// is not used. In the second case 11'000 - 5'000 lowers 6'100 to 6'000; the next reading, 100 ms
// late, gives 6'100 and is still placed at 11'000.
TEST(PhoneClock, LocalTimeKeepsTheSmallestOffsetAndNeverGoesAhead) {
  struct Step {
    int64_t nowMs, phoneMs;
    int64_t wantOffset, wantLocal;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first reading travels instantly",
       {{10'000, 4'000, 6'000, 10'000}, {10'500, 4'400, 6'000, 10'400}}},
      {"a faster reading lowers the offset",
       {{10'000, 3'900, 6'100, 10'000},
        {11'000, 5'000, 6'000, 11'000},
        {11'100, 5'000, 6'000, 11'000}}},
      {"a slower reading leaves it",
       {{10'000, 4'000, 6'000, 10'000}, {12'000, 5'000, 6'000, 11'000}}},
      {"phone clock far ahead",
       {{10'000, 9'000'000, 10'000 - 9'000'000, 10'000},
        {10'200, 9'000'100, 10'000 - 9'000'000, 10'100}}},
      {"phone clock far behind", {{10'000, -50'000, 60'000, 10'000}}},
  };
  for (const auto& tc : cases) {
    std::optional<int64_t> offset;
    for (const auto& s : tc.steps) {
      auto local = localTime(offset, s.phoneMs, atMs(s.nowMs));
      ASSERT_TRUE(offset.has_value()) << tc.name;
      EXPECT_EQ(*offset, s.wantOffset) << tc.name << " at " << s.nowMs;
      EXPECT_EQ(msOf(local), s.wantLocal) << tc.name << " at " << s.nowMs;
      EXPECT_LE(local, atMs(s.nowMs)) << tc.name;
    }
  }
}

TEST(PhoneClock, AClockThatJumpsAheadAfterwardsIsStillNotInTheFuture) {
  std::optional<int64_t> offset;
  (void)localTime(offset, 1'000, atMs(10'000));  // offset 9000
  // The phone's clock is set 5 minutes forward mid-share: the old offset would
  // place this capture 5 minutes from now.
  auto local = localTime(offset, 1'000 + 300'000 + 100, atMs(10'100));
  // The new reading is 301'100, so the difference is 10'100 - 301'100 = -291'000. By the
  // smallest-offset rule that replaces 9'000, which puts the capture at the present moment.
  EXPECT_EQ(msOf(local), 10'100);
}

TEST(PhoneClock, ExtremeReadingsDoNotOverflow) {
  // Near the ends of the 64-bit range both now minus phone and phone plus offset can leave the
  // range, which is undefined for signed numbers.
  for (int64_t phone : {INT64_MIN, INT64_MIN + 1, int64_t{-1}, INT64_MAX, INT64_MAX - 1}) {
    std::optional<int64_t> offset;
    auto now = atMs(1'700'000'000'000);
    auto local = localTime(offset, phone, now);
    EXPECT_LE(local, now) << phone;
    local = localTime(offset, phone, now);
    EXPECT_LE(local, now) << phone;
  }
}

TEST(PhoneHello, NamesTheAgentVersion) {
  EXPECT_EQ(phoneHello("1.2.3"), R"({"cli":"tapline 1.2.3"})");
}

// Messages go straight into onPhone(), with no socket and no handshake. The Conn keeps frames and
// pointer mode; the PhoneLink keeps the rotation and how the share ended.
class PhoneMessages : public ::testing::Test {
 protected:
  std::shared_ptr<Conn> conn_ = std::make_shared<Conn>(kBoard, "Tapline e5f6", "");
  PhoneLink link_;
};

TEST_F(PhoneMessages, EachKind) {
  const std::string jpeg = jpegOf(24, 40, 90);
  struct Case {
    const char* name;
    uint8_t kind;
    std::string payload;
    std::string error;  // empty: accepted; ends with "…": a prefix
    bool frame;         // a frame is stored
  } cases[] = {
      {"frame", 'v', framePayload(1000, 1, jpeg), "", true},
      {"rotation byte uses its low bits", 'v', framePayload(1000, 0xFE, jpeg), "", true},
      {"nine bytes: no picture", 'v', framePayload(1000, 0, ""), "frame from the phone: …", false},
      {"eight bytes", 'v', le64(1000), kBadPhoneFrame, false},
      {"empty frame", 'v', "", kBadPhoneFrame, false},
      {"not a JPEG", 'v', framePayload(1000, 0, "\xff\xd8garbage"), "frame from the phone: …",
       false},
      {"PNG is not what the app sends", 'v',
       framePayload(1000, 0, *video::encodePng(video::Image(4, 4))), "frame from the phone: …",
       false},
      {"tick without frame", 'n', le64(1000), "", false},
      {"short tick", 'n', "1234567", "", false},
      {"pointer mode", 's', R"({"pointer":"mouse"})", "", false},
      {"settings not JSON", 's', "{", "", false},
      {"unknown kind", 'x', "anything", "", false},
      {"ping from the phone", 'p', "", "", false},
      {"ended", 'e', "stopped on the phone", "stopped on the phone", false},
  };
  for (const auto& tc : cases) {
    // Built anew for each row, so a frame or an ending from one row cannot pass for the result of
    // the next.
    auto c = std::make_shared<Conn>(kBoard, "Tapline e5f6", "");
    PhoneLink link;
    auto st = c->onPhone(link, proto::ScreenMessage{tc.kind, tc.payload});
    std::string want = tc.error;
    if (want.empty()) {
      EXPECT_TRUE(st.ok()) << tc.name << ": " << st.error().message();
    } else if (want.size() > 3 && want.substr(want.size() - 3) == "…") {
      ASSERT_FALSE(st.ok()) << tc.name;
      // The ellipsis is three bytes in UTF-8, hence the 3. What remains must open the message, and
      // some detail must follow it.
      want.resize(want.size() - 3);
      EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << tc.name << ": " << st.error().message();
      EXPECT_GT(st.error().message().size(), want.size()) << tc.name;
    } else {
      ASSERT_FALSE(st.ok()) << tc.name;
      EXPECT_EQ(st.error().message(), want) << tc.name;
    }
    EXPECT_EQ(c->frames().Frame() != nullptr, tc.frame) << tc.name;
    // A bad frame and an ending both return an error, but only the 'e' message marks the link as
    // ended, so the two can be told apart.
    EXPECT_EQ(link.ended.has_value(), tc.kind == 'e') << tc.name;
  }
}

TEST_F(PhoneMessages, FrameStoresPictureRotationAndLocalCaptureTime) {
  auto before = video::SysClock::now();
  ASSERT_TRUE(conn_->onPhone(link_, {'v', framePayload(5'000, 7, jpegOf(24, 40, 200))}).ok());
  auto img = conn_->frames().Frame();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 24);
  EXPECT_EQ(img->height, 40);
  EXPECT_NEAR(img->pix[0], 200, 3);
  EXPECT_EQ(img->pix[3], 255);
  // Just the low two bits count: 7 & 3 is 3.
  EXPECT_EQ(link_.rot.load(), 3);
  auto t = conn_->frames().times();
  // The first reading sets the offset, so the capture is placed at the moment of arrival whatever
  // the phone's clock says. The phone counts whole milliseconds, and rounding down may put it up
  // to 1 ms before.
  EXPECT_GE(t.captured, before - 1ms);
  EXPECT_LE(t.captured, video::SysClock::now());
}

TEST_F(PhoneMessages, PointerModeKeepsTheLastNonEmptyValue) {
  ASSERT_TRUE(conn_->onPhone(link_, {'s', R"({"pointer":"mouse"})"}).ok());
  EXPECT_EQ(conn_->shareMode(), "mouse");
  // An empty string, a number and a missing field are all accepted without an error, and each
  // leaves the earlier mode in place.
  ASSERT_TRUE(conn_->onPhone(link_, {'s', R"({"pointer":""})"}).ok());
  ASSERT_TRUE(conn_->onPhone(link_, {'s', R"({"pointer":3})"}).ok());
  ASSERT_TRUE(conn_->onPhone(link_, {'s', R"({})"}).ok());
  EXPECT_EQ(conn_->shareMode(), "mouse");
  ASSERT_TRUE(conn_->onPhone(link_, {'s', R"({"pointer":"pen"})"}).ok());
  EXPECT_EQ(conn_->shareMode(), "pen");
}

TEST_F(PhoneMessages, TickRefreshesTheCaptureTimeButNotTheChange) {
  ASSERT_TRUE(conn_->onPhone(link_, {'v', framePayload(10'000, 0, jpegOf(8, 8, 50))}).ok());
  auto first = conn_->frames().times();
  auto frame = conn_->frames().Frame();

  // Not later than the frame's own capture time: nothing moves, nobody wakes.
  ASSERT_TRUE(conn_->onPhone(link_, {'n', le64(10'000)}).ok());
  ASSERT_TRUE(conn_->onPhone(link_, {'n', le64(9'000)}).ok());
  auto same = conn_->frames().times();
  EXPECT_EQ(same.captured, first.captured);
  EXPECT_EQ(same.updated, first.updated);
  EXPECT_EQ(same.wake, first.wake);

  // Gives the tick's reading, 15 ms after the frame's, time to lie in the past. The offset then
  // stays as it was and the capture time moves on by 15 ms.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(conn_->onPhone(link_, {'n', le64(10'015)}).ok());
  auto ticked = conn_->frames().times();
  EXPECT_GT(ticked.captured, first.captured);
  EXPECT_GT(ticked.updated, first.updated);
  EXPECT_EQ(ticked.changed, first.changed);
  // An advance closes the old wake object, which releases its waiters, and puts a new one in its
  // place. Whoever waits again must fetch times() anew.
  EXPECT_NE(ticked.wake, first.wake);
  EXPECT_TRUE(first.wake->closed());
  EXPECT_EQ(conn_->frames().Frame(), frame);
  // A waiter for a frame newer than the last change is served by the tick.
  EXPECT_TRUE(conn_->frames().Fresh(base::Context::background(), first.captured, 10ms));
}

TEST(FrameTick, WithoutAFrameChangesNothing) {
  video::FrameState frames({}, "");
  EXPECT_FALSE(frames.tick(video::SysClock::now()));
  EXPECT_EQ(frames.times().captured, video::SysTime{});
  EXPECT_FALSE(frames.Frame());
}

TEST(AndroidMode, EnvironmentElseStatus) {
  struct Case {
    const char* env;  // TAPLINE_SCREEN, or null
    const char* status;
    bool android;
  } cases[] = {
      {nullptr, R"({})", false},         {nullptr, R"({"abs":1})", true},
      {nullptr, R"({"abs":0})", false},  {nullptr, R"({"abs":"1"})", false},
      {nullptr, R"({"abs":2})", false},  {"android", R"({})", true},
      {"android", R"({"abs":0})", true}, {"airplay", R"({"abs":1})", false},
      {"", R"({"abs":1})", true},        {"Android", R"({})", false},
      {"other", R"({"abs":1})", true},
  };
  // Exactly "android" or "airplay" decides on its own. Other values, the empty string and
  // "Android" with a capital among them, fall back to the status, where abs must be the number 1;
  // the string "1" and the number 2 do not count.
  for (const auto& tc : cases) {
    ScopedEnv env("TAPLINE_SCREEN", tc.env);
    auto c = std::make_shared<Conn>(kBoard, "Tapline e5f6", "");
    c->onStatus(tc.status);
    EXPECT_EQ(c->android(), tc.android) << (tc.env ? tc.env : "(unset)") << " " << tc.status;
  }
}

// Three things have to hold: Android mode, abs of 1 from the board, and no report of mouse mode
// from the app. With no report yet the pen is used.
TEST(AndroidMode, PenNeedsTheBoardsAbsolutePointerAndNotMouseMode) {
  struct Case {
    const char* env;
    const char* status;
    const char* mode;  // reported by the app, or null
    bool inUse;
  } cases[] = {
      {nullptr, R"({"abs":1})", nullptr, true},    {nullptr, R"({"abs":1})", "pen", true},
      {nullptr, R"({"abs":1})", "mouse", false},   {nullptr, R"({})", nullptr, false},
      {"android", R"({})", nullptr, false},  // Android by setting, but no pen on the board
      {"airplay", R"({"abs":1})", nullptr, false},
  };
  for (const auto& tc : cases) {
    ScopedEnv env("TAPLINE_SCREEN", tc.env);
    auto c = std::make_shared<Conn>(kBoard, "Tapline e5f6", "");
    c->onStatus(tc.status);
    PhoneLink link;
    if (tc.mode) {
      ASSERT_TRUE(c->onPhone(link, {'s', base::Json{{"pointer", tc.mode}}.dump()}).ok());
    }
    auto pen = c->pen();
    EXPECT_EQ(pen.inUse, tc.inUse) << tc.status << " " << (tc.mode ? tc.mode : "");
    EXPECT_EQ(pen.rotation, 0) << "no share, no rotation";
  }
}

// Whole shares: a board that relays the simulated app's offer, and the app.
class Share : public ::testing::Test {
 protected:
  void start(sim::board::ShareSettings s) {
    s.quality = 80;
    // The app may ask for the picture from its own thread, so screen() locks mu_.
    app_ = std::make_unique<sim::board::AndroidShare>(std::move(s), [this] { return screen(); });
    ASSERT_TRUE(app_->start().ok());
    conn_->onStatus(R"({"abs":1})");
    conn_->Version = "9.9.9";
    board_ = std::make_unique<answering::AnsweringBoard>(conn_, [this](const std::string& cmd) {
      if (cmd != "heard") return std::string("err unknown command");
      // A line that is no offer comes first, so finding the offer means looking through the lines.
      // While the app has no offer the reply still succeeds, with that one line.
      base::Json lines = base::Json::array();
      lines.push_back({{"ago", 5}, {"t", "some other line the app wrote"}});
      if (auto offer = app_->offerLine(); !offer.empty())
        lines.push_back({{"ago", 0}, {"t", offer}});
      return "ok " + base::Json{{"app", 1}, {"lines", lines}}.dump();
    });
  }
  // Needed because members go in reverse order of declaration: picture_ and mu_ would be gone
  // before app_, whose callback uses both.
  void TearDown() override {
    board_.reset();  // closes the Conn, and with it the share
    app_.reset();
  }
  video::ImagePtr screen() {
    std::lock_guard lk(mu_);
    return picture_;
  }
  void draw(int w, int h, uint8_t shade) {
    auto img = std::make_shared<video::Image>(w, h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        auto* p = img->at(x, y);
        p[0] = x < w / 2 ? shade : 0;  // left half lit: shows which way the picture turned
        p[1] = y < h / 4 ? 255 : 0;    // top quarter green
        p[2] = 0;
        p[3] = 255;
      }
    // The picture is finished before the lock is taken, and the pointer is swapped whole. A reader
    // that took the old one keeps a complete image.
    std::lock_guard lk(mu_);
    picture_ = img;
  }
  bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<Conn> conn_ = std::make_shared<Conn>(kBoard, "Tapline e5f6", "");
  std::unique_ptr<sim::board::AndroidShare> app_;
  std::unique_ptr<answering::AnsweringBoard> board_;
  std::mutex mu_;
  video::ImagePtr picture_;  // guarded by mu_
};

TEST_F(Share, ConnectsAndShowsTheTurnedScreen) {
  draw(64, 128, 255);
  start({.rotation = 1, .pointer = "pen"});
  auto ctx = base::Context::background().withTimeout(20s);
  auto st = videoState(ctx, *conn_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(conn_->phoneUp());
  auto img = conn_->frames().Frame();
  ASSERT_TRUE(img);
  // Turned a quarter: the natural 64 x 128 shows as 128 x 64.
  EXPECT_EQ(img->width, 128);
  EXPECT_EQ(img->height, 64);
  // The pointer mode travels in a message of its own and may come after the first frame, so it is
  // polled for.
  ASSERT_TRUE(waitFor([&] { return conn_->shareMode() == "pen"; }));
  EXPECT_EQ(conn_->pen().rotation, 1);
  EXPECT_TRUE(conn_->pen().inUse);
  EXPECT_TRUE(conn_->frames().Live());
  // Unchanged screen: ticks keep the frame fresh without a new picture.
  auto t0 = conn_->frames().times();
  // The screen does not change here, so a newer capture time has to come from a tick; the equal
  // changed time confirms that no new picture was counted.
  EXPECT_TRUE(conn_->frames().Fresh(ctx, t0.captured, 3s));
  EXPECT_EQ(conn_->frames().times().changed, t0.changed);
  // No offer while the share is live; the next one will carry a new key.
  EXPECT_EQ(app_->offerLine(), "");
}

TEST_F(Share, TheAppsReasonComesWithTheNextError) {
  draw(32, 32, 100);
  start({.endReason = "sharing stopped: the screen was locked"});
  auto ctx = base::Context::background().withTimeout(20s);
  ASSERT_TRUE(conn_->phoneScreen(ctx).ok());
  EXPECT_EQ(app_->command("end"), "ok");
  ASSERT_TRUE(waitFor([&] { return !conn_->phoneUp(); }));
  EXPECT_EQ(conn_->shareWhy(), "sharing stopped: the screen was locked");
  // The app no longer offers a share, so the base text is kNotSharing, and the reason kept from
  // the last share is added in brackets.
  auto st = conn_->phoneState(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            std::string(kNotSharing) + " (the app said: sharing stopped: the screen was locked)");
  // Sharing again: the reason is forgotten once a share connects.
  EXPECT_EQ(app_->command("start"), "ok");
  ASSERT_TRUE(conn_->phoneScreen(ctx).ok());
  EXPECT_EQ(conn_->shareWhy(), "");
}

TEST_F(Share, AnOldOfferFailsThePhonesProof) {
  draw(32, 32, 100);
  start({.oldOffer = true});
  auto st = conn_->phoneScreen(base::Context::background().withTimeout(20s));
  ASSERT_FALSE(st.ok());
  // A failed handshake is wrapped in the same text as a refused connection, with the cause in
  // brackets, so the Wi-Fi question shows up here as well.
  EXPECT_EQ(st.error().message(),
            "can't reach the Android phone's screen share (the phone's proof does not match (an "
            "old offer? start sharing again in the app)): is this computer on the phone's Wi-Fi?");
  EXPECT_FALSE(conn_->phoneUp());
}

TEST_F(Share, AReplayedRecordEndsTheShare) {
  draw(32, 32, 100);
  start({.replayAfter = 3});
  ASSERT_TRUE(conn_->phoneScreen(base::Context::background().withTimeout(20s)).ok());
  // The share ends here without an 'e' message from the phone, so there is no reason to keep and
  // shareWhy() stays empty.
  ASSERT_TRUE(waitFor([&] { return !conn_->phoneUp(); }));
  EXPECT_EQ(conn_->shareWhy(), "");  // not the app's doing
}

TEST_F(Share, NoOfferNoReachableAddress) {
  draw(32, 32, 100);
  start({});
  // Ended before a share was ever connected, so the Conn has no reason to add and the error is
  // kNotSharing alone.
  EXPECT_EQ(app_->command("end"), "ok");  // not sharing: no offer
  auto ctx = base::Context::background().withTimeout(20s);
  auto st = conn_->phoneScreen(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kNotSharing);
}

TEST_F(Share, BusyBoardBecomesTheAppBusyText) {
  draw(32, 32, 100);
  // The app is created but not started: the board answers every command with busy, so no offer is
  // passed on and nothing is dialled.
  app_ = std::make_unique<sim::board::AndroidShare>(sim::board::ShareSettings{},
                                                    [this] { return screen(); });
  conn_->onStatus(R"({"abs":1})");
  board_ = std::make_unique<answering::AnsweringBoard>(conn_, [](const std::string&) {
    return std::string("err busy: the app is using the board");
  });
  auto st = conn_->phoneState(base::Context::background().withTimeout(10s));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kPhoneAppBusy);
}

TEST(ShareDial, EveryAddressTriedThenTheLastErrorIsNamed) {
  auto conn = std::make_shared<Conn>(kBoard, "Tapline e5f6", "");
  // Two loopback ports nobody listens on: taken from the system, then given back.
  std::vector<int> ports;
  // A port of 0 lets the system choose a free one, and getsockname tells which. The descriptor
  // closes at the end of each round, so a later connection is refused.
  for (int i = 0; i < 2; i++) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    ports.push_back(ntohs(a.sin_port));
  }
  // An offer is a tag, the addresses separated by commas, and 32 hex digits, 16 bytes. Both dials
  // fail, so those digits do not come into play.
  std::string offer = "orvena-screen/1 127.0.0.1:" + std::to_string(ports[0]) +
                      ",127.0.0.1:" + std::to_string(ports[1]) +
                      " 00112233445566778899aabbccddeeff";
  answering::AnsweringBoard board(conn, [&](const std::string&) {
    return "ok " + base::Json{{"lines", {{{"t", offer}}}}}.dump();
  });
  auto st = conn->phoneScreen(base::Context::background().withTimeout(20s));
  ASSERT_FALSE(st.ok());
  // Just the second port is named: the error of the last address tried replaces the earlier one.
  EXPECT_EQ(st.error().message(),
            "can't reach the Android phone's screen share (dial tcp 127.0.0.1:" +
                std::to_string(ports[1]) +
                ": Connection refused): is this computer on the phone's Wi-Fi?");
}
