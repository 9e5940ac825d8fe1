/*
 * Drives the screenshot and screen-capture verbs against connections whose board status, pictures
 * and video units are put in by hand, then checks replies and streamed bytes. Status JSON goes in
 * through `onStatus`, pictures through `setFrame`, and encoded units through a chunker into
 * `onVideo`; an `AnsweringBoard` stands for the device where a command must be answered. Streams
 * run on a second thread and write into a `Sink`, which the test thread waits on before it cancels
 * the context and joins. The later fixtures add a real ffmpeg decoder, and the last test goes
 * through the daemon's socket. Order matters throughout: subscriptions come before the units they
 * should see, and waits are shortened but keep their relative sizes.
 */
#include "tapline/verbs/screen.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../../video/tests/h264_fixture.h"
#include "answering_board.h"
#include "base/net.h"
#include "base/strings.h"
#include "scoped_env.h"
#include "tapline/carrier/chan_link.h"
#include "tapline/daemon/client.h"
#include "tapline/server/server.h"
#include "tapline/proto/commands.h"
#include "tapline/proto/crypto.h"
#include "tapline/proto/session.h"
#include "tapline/video/decoder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tapline;
using namespace tapline::verbs;

namespace {

using board::answering::kBoard;
// A decoder path that is never started: the frames of these tests are set directly.
constexpr const char* kUnusedDecoder = "/nonexistent/ffmpeg";

// The argument selects the decoder situation: the default path cannot be started, an empty string
// means no decoder program at all, and the live tests pass the real ffmpeg. The connection is
// shared so that helper threads can capture it by value and keep it alive.
std::shared_ptr<Conn> newConn(std::string ffmpeg = kUnusedDecoder) {
  return std::make_shared<Conn>(kBoard, "Tapline e5f6", std::move(ffmpeg));
}

// A picture with detail everywhere, so that JPEG quality changes its size.
video::ImagePtr picture(int w, int h, int seed = 0) {
  // The bytes depend on nothing but size and seed, so a test can call this again to rebuild the
  // expected picture, and another seed gives a different picture of the same size. The casts wrap
  // at 256. For example, pixel (1, 2) with seed 0 gets 13, 15, 0, 255.
  auto img = std::make_shared<video::Image>(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img->at(x, y);
      p[0] = static_cast<uint8_t>(x * 7 + y * 3 + seed);
      p[1] = static_cast<uint8_t>((x ^ y) * 5 + seed * 11);
      p[2] = static_cast<uint8_t>(((x * y) >> 3) + seed * 29);
      p[3] = 255;
    }
  return img;
}

// Waits short enough for tests; the order of events is the same as with the real ones.
ScreenWaits quickWaits() {
  // Three polls of 10 ms give a silent board about 30 ms before the status wait ends. Tests that
  // need a wider margin change single fields of the returned copy.
  ScreenWaits w;
  w.statusPolls = 3;
  w.statusPoll = 10ms;
  w.firstFrame = 100ms;
  w.snapLimit = 2s;
  w.afterSnap = 300ms;
  w.quiet = 100ms;
  w.settleMin = 200ms;
  w.settleMax = 2s;
  w.freshAfterAction = 1500ms;
  return w;
}

// A failed reply is recorded without stopping the test. The empty object returned for missing data
// lets later lookups fall back to their defaults instead of dereferencing an empty optional.
base::OrderedJson dataOf(const Response& r) {
  EXPECT_EQ(r.status, "ok") << r.error;
  return r.data ? *r.data : base::OrderedJson::object();
}

using board::answering::AnsweringBoard;

// Everything a capture writes, with a way to wait for enough of it.
class Sink {
 public:
  // The returned function keeps a pointer to this sink, so the sink must outlive the stream that
  // writes to it. The tests get this by joining the viewer, or by declaring the sink before the
  // future that runs it.
  StreamWriter writer() {
    return [this](std::string_view bytes) -> base::Status {
      std::lock_guard lk(mu_);
      // The limit is checked before anything is stored, so a refused write leaves both the data
      // and the count unchanged. With a limit of 2, writes one and two are kept and the third and
      // later ones fail.
      if (failAfter_ >= 0 && writes_ >= failAfter_) return base::Error("broken pipe");
      writes_++;
      data_.append(bytes);
      cv_.notify_all();
      return base::Ok();
    };
  }
  // Writes after the first n fail, as when the client has gone.
  void failAfter(int n) {
    std::lock_guard lk(mu_);
    failAfter_ = n;
  }
  // The predicate runs with the mutex held, so it must work on the string it is given; calling
  // `data()` from inside it would deadlock. The result is false when the limit passes and the
  // predicate still does not hold.
  bool waitFor(const std::function<bool(const std::string&)>& enough, base::Duration limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return enough(data_); });
  }
  // Returns a copy, because the writer may still be appending on another thread.
  std::string data() {
    std::lock_guard lk(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  int writes_ = 0;
  // A negative value means that writes never fail.
  int failAfter_ = -1;
};

using tapline::board::testing::ScopedEnv;

// ---- video state ----------------------------------------------------------------

TEST(VideoState, BoardStatusDecidesTheScreenshotError) {
  // The frozen flag decides even when "ap" is absent, while an "ap" of the wrong type, or none at
  // all, counts as mirroring being off.
  struct Case {
    const char* status;
    std::string error;  // empty: a screenshot is taken
  } cases[] = {
      {R"({"ap":"streaming"})", ""},
      {R"({"ap":"streaming","fz":0})", ""},
      {R"({"ap":"streaming","fz":1})", kVideoFrozen},
      {R"({"fz":1})", kVideoFrozen},
      {R"({"ap":"idle"})", kMirroringOff},
      {R"({"ap":1})", kMirroringOff},
      {R"({"up":1000})", kMirroringOff},
  };
  for (const auto& tc : cases) {
    // A fresh connection per case keeps a field from an earlier status out of the next one.
    auto c = newConn();
    c->onStatus(tc.status);
    // A picture is present in each case, so an error can come from the status alone and not from
    // missing video.
    c->frames().setFrame(picture(8, 8), video::SysClock::now());
    auto r =
        screenshot(base::Context::background(), *c, Request{.cmd = "screenshot"}, quickWaits());
    if (tc.error.empty()) {
      EXPECT_EQ(r.status, "ok") << tc.status << ": " << r.error;
    } else {
      EXPECT_EQ(r.status, "error") << tc.status;
      EXPECT_EQ(r.error, tc.error) << tc.status;
    }
  }
}

// The other tests compare against the constants themselves and would follow any rewording; this
// one pins the words the user reads.
TEST(VideoState, TheExactTexts) {
  EXPECT_STREQ(
      kVideoFrozen,
      "video frozen: restart Screen Mirroring on the iPhone (Control Center > Screen Mirroring > "
      "Stop Mirroring, then Tapline)");
  EXPECT_STREQ(
      kMirroringOff,
      "screen mirroring is off: on the iPhone open Control Center > Screen Mirroring > Tapline");
}

TEST(VideoState, WaitsForTheFirstStatusThenGivesUp) {
  auto c = newConn();
  ScreenWaits w = quickWaits();
  // Fifty polls of 10 ms allow about 500 ms for a status that arrives after 50 ms. The usual three
  // polls would be over before it came.
  w.statusPolls = 50;
  std::thread late([c] {
    std::this_thread::sleep_for(50ms);
    c->onStatus(R"({"ap":"streaming"})");
  });
  EXPECT_TRUE(videoState(base::Context::background(), *c, w).ok());
  late.join();

  // Never a status: after the polls, the phone counts as not mirroring.
  auto silent = newConn();
  EXPECT_EQ(videoState(base::Context::background(), *silent, quickWaits()).error().message(),
            kMirroringOff);

  auto ctx = base::Context::background().withCancel();
  // The context is canceled before the call while the connection still has no status, so the
  // cancellation has to be reported in place of "mirroring is off".
  ctx.cancel();
  EXPECT_EQ(videoState(ctx, *silent, quickWaits()).error().message(), base::kCanceled);
}

TEST(VideoState, StreamingWithoutADecoderNamesTheCause) {
  auto c = newConn("");  // no decoder program, or its start failed
  c->onStatus(R"({"ap":"streaming"})");
  // The expected text depends on the machine: where ffmpeg can be found the decoder itself is
  // blamed, otherwise the lookup's own error is passed on.
  auto found = video::FFmpeg();
  std::string want = found.ok() ? kDecoderFailed : found.error().message();
  EXPECT_EQ(videoState(base::Context::background(), *c).error().message(), want);
}

// ---- the first frame and "snap" -------------------------------------------------

TEST(Frame, AsksTheBoardForASnapOnceWhenNoFrameComes) {
  struct Case {
    const char* name;
    std::string reply;    // the board's answer to "snap"
    bool frameAfterSnap;  // the board then sends a picture
    std::string error;    // empty: a frame is returned
  } cases[] = {
      {"picture follows", "ok", true, ""},
      {"nothing follows", "ok", false, kNoVideoYet},
      {"board refuses", "err the phone is asleep", false,
       "no video from the board: the phone is asleep"},
  };
  for (const auto& tc : cases) {
    auto c = newConn();
    c->onStatus(R"({"ap":"streaming"})");
    auto img = picture(16, 16);
    // The handler uses the picture, the connection and the case by reference. The board is
    // declared after them in the loop body and so is destroyed first. The picture is set before
    // "ok" is returned, so it is already there when the reply arrives.
    AnsweringBoard board(c, [&](const std::string& command) {
      if (command == "snap" && tc.frameAfterSnap) c->frames().setFrame(img, video::SysClock::now());
      return command == "snap" ? tc.reply : "ok";
    });
    auto got = frame(base::Context::background(), *c, quickWaits());
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().message();
      // This compares pointers: the very picture that was set must come back, not one with equal
      // pixels.
      EXPECT_EQ(*got, img) << tc.name;
    } else {
      ASSERT_FALSE(got.ok()) << tc.name;
      EXPECT_EQ(got.error().message(), tc.error) << tc.name;
    }
    // Exactly one command in total, in the failing cases too: a refused or fruitless snap is not
    // repeated.
    EXPECT_EQ(board.commands(), std::vector<std::string>{"snap"}) << tc.name;
  }
}

TEST(Frame, NoSnapWhenAFrameArrivesInTime) {
  auto c = newConn();
  c->onStatus(R"({"ap":"streaming"})");
  AnsweringBoard board(c, [](const std::string&) { return "ok"; });
  auto img = picture(16, 16);
  ScreenWaits w = quickWaits();
  // The picture comes after 50 ms, and the 5 s limit leaves room for a slow machine, so a snap
  // here would be a real error and not a matter of timing.
  w.firstFrame = 5s;
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    c->frames().setFrame(img, video::SysClock::now());
  });
  auto got = frame(base::Context::background(), *c, w);
  sender.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, img);
  EXPECT_EQ(board.count("snap"), 0);
}

TEST(Frame, SnapWithoutASessionReportsTheLostSession) {
  // No answering board is attached, so the snap that follows the empty wait has no session to go
  // through, and that failure becomes the tail of the "no video" message.
  auto c = newConn();
  c->onStatus(R"({"ap":"streaming"})");
  auto r = screenshot(base::Context::background(), *c, Request{.cmd = "screenshot"}, quickWaits());
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error, "no video from the board: session lost (reconnect)");
}

TEST(Frame, FrozenAfterTheWaitIsStillAnError) {
  auto c = newConn();
  c->onStatus(R"({"ap":"streaming"})");
  c->noteAction();  // makes frame() wait for the screen to settle
  // The freeze arrives after 50 ms, inside the 200 ms minimum settling time. The check at the
  // start still sees a streaming board, so the error has to come from looking at the status again
  // after the wait.
  std::thread freeze([c] {
    std::this_thread::sleep_for(50ms);
    c->onStatus(R"({"fz":1})");
  });
  c->frames().setFrame(picture(8, 8), video::SysClock::now());
  auto got = frame(base::Context::background(), *c, quickWaits());
  freeze.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), kVideoFrozen);
}

// A screenshot right after an action shows the screen after it; the next one,
// with no action in between, takes what is there without waiting.
TEST(Frame, WaitsForTheScreenOnlyOncePerAction) {
  auto c = newConn();
  c->onStatus(R"({"ap":"streaming"})");
  auto before = picture(8, 8, 1), after = picture(8, 8, 2), later = picture(8, 8, 3);
  // Stamped one second before the action, so this picture cannot count as showing its result.
  c->frames().setFrame(before, video::SysClock::now() - 1s);
  c->noteAction();
  ScreenWaits w = quickWaits();
  w.settleMin = 1s;  // a waiting call sees every picture of its first second

  std::thread phone([&] {
    std::this_thread::sleep_for(100ms);
    c->frames().setFrame(after, video::SysClock::now());
  });
  auto first = frame(base::Context::background(), *c, w);
  phone.join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, after);
  // The shot is recorded as no older than the action, which is the state in which the second call
  // below does not wait.
  EXPECT_GE(c->lastShot(), c->lastAction());

  // The picture comes after 300 ms, well inside the one second of minimum settling, so a second
  // call that waited would return it and fail the check below.
  std::thread phone2([&] {
    std::this_thread::sleep_for(300ms);
    c->frames().setFrame(later, video::SysClock::now());
  });
  auto second = frame(base::Context::background(), *c, w);
  phone2.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, after);  // had it waited, the later picture would have come
}

// ---- encoding -------------------------------------------------------------------

struct Decoded {
  std::string format;
  int width = 0, height = 0;
  std::string bytes;
};

// Missing keys and undecodable base64 turn into zeros and empty strings, so a bad reply shows up
// as failed comparisons in the caller and not as an exception.
Decoded decodeReply(const Response& r) {
  auto data = dataOf(r);
  Decoded d;
  d.format = data.value("format", "");
  d.width = data.value("width", 0);
  d.height = data.value("height", 0);
  d.bytes = base::base64Decode(data.value("data", "")).value_or("");
  return d;
}

TEST(Screenshot, FormatScaleAndMaxSize) {
  // A scale outside the range, such as 1.5 or -2, acts as 1. The maximum size bounds the longer
  // side and applies when it is smaller than the scaled result. For 400x300 at scale 0.5 the
  // longer side is 200, so a limit of 100 gives 100x75 and a limit of 300 leaves 200x150. For
  // 1170x2532 with a limit of 500 the width is 1170 * 500 / 2532, which is 231.
  struct Case {
    const char* name;
    int srcW, srcH;
    Request req;
    std::string format;
    int w, h;
  } cases[] = {
      {"defaults: full-size PNG", 400, 300, {}, "png", 400, 300},
      {"jpg is JPEG", 400, 300, {.format = "jpg"}, "jpeg", 400, 300},
      {"jpeg at quality 50", 400, 300, {.format = "jpeg", .quality = 50}, "jpeg", 400, 300},
      {"scale 0.5", 400, 300, {.format = "png", .scale = 0.5}, "png", 200, 150},
      {"scale 1.5 is 1", 400, 300, {.scale = 1.5}, "png", 400, 300},
      {"scale below 0 is 1", 400, 300, {.scale = -2}, "png", 400, 300},
      {"max size below the scaled size wins",
       400,
       300,
       {.scale = 0.5, .max_size = 100},
       "png",
       100,
       75},
      {"max size above the scaled size is ignored",
       400,
       300,
       {.scale = 0.5, .max_size = 300},
       "png",
       200,
       150},
      {"max size 500 on a phone screen",
       1170,
       2532,
       {.format = "jpeg", .max_size = 500},
       "jpeg",
       231,
       500},
      {"max size 5000 changes nothing",
       1170,
       2532,
       {.format = "jpeg", .max_size = 5000},
       "jpeg",
       1170,
       2532},
      {"a max size beyond int stays harmless", 40, 30, {.max_size = 1LL << 40}, "png", 40, 30},
  };
  for (auto& tc : cases) {
    auto c = newConn();
    c->onStatus(R"({"ap":"streaming"})");
    c->frames().setFrame(picture(tc.srcW, tc.srcH), video::SysClock::now());
    tc.req.cmd = "screenshot";
    auto d = decodeReply(screenshot(base::Context::background(), *c, tc.req, quickWaits()));
    EXPECT_EQ(d.format, tc.format) << tc.name;
    EXPECT_EQ(d.width, tc.w) << tc.name;
    EXPECT_EQ(d.height, tc.h) << tc.name;
    // The picture itself is decoded as well, since the width and height in the reply could be
    // right while the encoded data has another size.
    auto img = video::decodeImage(d.bytes);
    ASSERT_TRUE(img.ok()) << tc.name;
    EXPECT_EQ(img->width, tc.w) << tc.name;
    EXPECT_EQ(img->height, tc.h) << tc.name;
    // `decodeImage` reads both formats, so the leading signature bytes are what shows that the
    // data matches the format named in the reply.
    std::string magic = tc.format == "png" ? "\x89PNG" : "\xFF\xD8\xFF";
    EXPECT_EQ(d.bytes.substr(0, magic.size()), magic) << tc.name;
  }
}

TEST(Screenshot, JpegQualityOutsideOneToHundredIsNinety) {
  auto c = newConn();
  c->onStatus(R"({"ap":"streaming"})");
  c->frames().setFrame(picture(320, 240), video::SysClock::now());
  // Each call encodes the same picture, so equal bytes mean that the same quality was used.
  auto jpeg = [&](long long quality) {
    Request req{.cmd = "screenshot", .format = "jpeg", .quality = quality};
    return decodeReply(screenshot(base::Context::background(), *c, req, quickWaits())).bytes;
  };
  std::string q90 = jpeg(90);
  EXPECT_EQ(jpeg(0), q90);
  EXPECT_EQ(jpeg(101), q90);
  EXPECT_EQ(jpeg(-5), q90);
  EXPECT_EQ(jpeg((1LL << 32) + 50), q90);  // not quality 50 by wrapping around
  // Shows that quality has an effect at all; if it were ignored, the equalities above would hold
  // as well.
  EXPECT_LT(jpeg(50).size(), q90.size());
}

TEST(Screenshot, OtherFormatsAreRefused) {
  auto c = newConn();
  c->onStatus(R"({"ap":"streaming"})");
  c->frames().setFrame(picture(8, 8), video::SysClock::now());
  // The uppercase "PNG" is among these because format names are matched with regard to case.
  for (const char* format : {"gif", "PNG", "webp"}) {
    auto r = screenshot(base::Context::background(), *c,
                        Request{.cmd = "screenshot", .format = format}, quickWaits());
    EXPECT_EQ(r.status, "error") << format;
    EXPECT_EQ(r.error, "format must be png or jpeg") << format;
  }
}

TEST(Screenshot, ReplyKeysInOrderWithoutStaleness) {
  auto c = newConn();
  c->onStatus(R"({"ap":"streaming"})");
  c->frames().setFrame(picture(2, 1), video::SysClock::now());
  auto r = screenshot(base::Context::background(), *c, Request{.cmd = "screenshot"}, quickWaits());
  // The same size and seed give the same pixels, so encoding a second copy yields the bytes
  // expected in the reply.
  auto png = video::encodePng(*picture(2, 1));
  ASSERT_TRUE(png.ok());
  // The whole encoded line is compared, which fixes the order of the keys and also shows that the
  // staleness keys are absent when the video is fresh.
  EXPECT_EQ(r.Encode(), R"({"status":"ok","data":{"format":"png","data":")" +
                            base::base64Encode(*png) +
                            R"(","width":2,"height":1,"device":"a1b2c3d4e5f6"}})");
}

// ---- stale video ----------------------------------------------------------------

TEST(StaleVideo, TextWithTheAgeInSeconds) {
  // The age is rounded to the nearest second, not cut off: 61.4 s reads as 61 and 4.6 s as 5.
  EXPECT_EQ(
      staleVideo(61400ms).message(),
      "video stale: the board has had no frame from Screen Mirroring for 61 s although the pointer "
      "moved (the iPhone stopped sending; it often resumes within a minute). Wait and retry, or "
      "restart Screen Mirroring (Control Center > Screen Mirroring > Stop Mirroring, then "
      "Tapline)");
  EXPECT_NE(staleVideo(4600ms).message().find(" for 5 s "), std::string::npos);
}

TEST(StaleVideo, WhyNotFoundExplainsOnlyAStalledCalibration) {
  auto now = video::SysClock::now();
  const auto kNotFound = base::ErrorKind::kPointerNotFound;
  // In the explained case the calibration began 5 s ago, the last picture is 20 s old and the
  // board reports its video as 10 s old, so nothing arrived after the start. The other rows each
  // change one of these conditions, and the original error must then come back unchanged. In the
  // last row the board's video is 3 s old, newer than the start, so the stall is not the cause.
  struct Case {
    const char* name;
    base::Error err;
    std::string status;
    video::SysTime start;
    video::SysTime captured;
    bool explained;
  } cases[] = {
      {"stalled", base::Error(kPointerNotFound, kNotFound), R"({"ap":"streaming","vage":10000})",
       now - 5s, now - 20s, true},
      {"another error", base::Error("calibration: span too small"),
       R"({"ap":"streaming","vage":10000})", now - 5s, now - 20s, false},
      // The kind decides, not the words.
      {"the same words of another kind", base::Error(kPointerNotFound),
       R"({"ap":"streaming","vage":10000})", now - 5s, now - 20s, false},
      {"a frame since the start", base::Error(kPointerNotFound, kNotFound),
       R"({"ap":"streaming","vage":10000})", now - 5s, now - 1s, false},
      {"started moments ago", base::Error(kPointerNotFound, kNotFound),
       R"({"ap":"streaming","vage":10000})", now - 1s, now - 20s, false},
      {"mirroring off", base::Error(kPointerNotFound, kNotFound), R"({"ap":"idle","vage":10000})",
       now - 5s, now - 20s, false},
      {"board video as old as the start", base::Error(kPointerNotFound, kNotFound),
       R"({"ap":"streaming","vage":3000})", now - 5s, now - 20s, false},
  };
  for (const auto& tc : cases) {
    auto c = newConn();
    c->onStatus(tc.status);
    c->frames().setFrame(picture(4, 4), tc.captured);
    auto got = whyNotFound(*c, tc.start, tc.err).message();
    if (tc.explained) {
      // The age in the text is the board's 10 s, not the 20 s since the local picture. The few
      // milliseconds spent between setting the status and asking disappear in the rounding to
      // seconds.
      EXPECT_EQ(got, std::string(kNoFreshVideo) + ": " + staleVideo(10s).message()) << tc.name;
    } else {
      EXPECT_EQ(got, tc.err.message()) << tc.name;
    }
  }
}

// The board claims to mirror, the pointer moved, but no picture came since: the
// screenshot still succeeds with the old picture, marked stale.
TEST(StaleVideo, ScreenshotCarriesTheWarning) {
  auto c = newConn();
  c->onStatus(R"({"ap":"streaming","vage":10000})");
  c->frames().setFrame(picture(4, 4), video::SysClock::now() - 20s);
  AnsweringBoard board(c, [](const std::string&) { return "ok"; });
  constexpr auto kStallAfter = 50ms;
  // Shortens the time without a picture that counts as a stall, so a sleep of 70 ms is enough to
  // pass it.
  c->frames().setStallAfter(kStallAfter);
  // The command gives the board a reason to send new video; without it an old picture could simply
  // mean a still screen. It needs the answering board above in order to succeed.
  ASSERT_TRUE(c->sendPaced(base::Context::background(), "home").ok());
  std::this_thread::sleep_for(kStallAfter + 20ms);

  auto data = dataOf(
      screenshot(base::Context::background(), *c, Request{.cmd = "screenshot"}, quickWaits()));
  EXPECT_EQ(data.value("stale", false), true);
  long long age = data.value("video_age_ms", 0LL);
  EXPECT_GE(age, 10000);  // the board's "vage", plus the time since it said so
  EXPECT_LT(age, 30000);
  // The warning is rebuilt from the age in the same reply, so the number and the text must agree.
  EXPECT_EQ(data.value("warning", ""), staleVideo(std::chrono::milliseconds(age)).message());
  // The staleness keys are appended after the usual ones, so a reply with a warning starts with
  // the same keys as one without.
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "data", "width", "height", "device", "stale",
                                            "video_age_ms", "warning"}));
}

// ---- screen capture ---------------------------------------------------------------

// A unit with recognisable bytes.
video::AU unit(uint8_t flags, const std::string& name) {
  // The length is given explicitly because the start code begins with zero bytes, and a plain C
  // string would end at the first of them.
  return video::AU{flags, 1000, std::string("\0\0\0\x01", 4) + name};
}

// The chunker is the caller's, so one instance splits all units of a stream in sequence.
void feed(video::FrameState& frames, video::Chunker& chunker, const video::AU& u) {
  for (const auto& chunk : chunker.split(u)) frames.onVideo(chunk, false);
}

// A decoder that ends at once is restarted; the board is then asked for a key
// frame straight away instead of whenever it sends one by itself.
TEST(Frame, DecoderRestartAsksTheBoardForAKeyFrame) {
  // The temporary stream is destroyed at the end of its statement, so the script is flushed and
  // closed before anything runs it. The mode set afterwards makes it executable.
  std::string decoder = ::testing::TempDir() + "/ending-decoder.sh";
  { std::ofstream(decoder) << "#!/bin/sh\nexit 0\n"; }
  ::chmod(decoder.c_str(), 0755);
  auto c = newConn(decoder);
  // No verb is called in this test, so a "snap" that reaches this board comes from the connection
  // reacting to its decoder.
  AnsweringBoard board(c, [](const std::string&) { return "ok"; });
  video::Chunker chunker;
  feed(c->frames(), chunker, unit(video::kFlagKey, "idr"));
  // Further units keep coming so that the ended decoder is noticed and replaced. The loop gives up
  // after 250 rounds of 20 ms, about 5 s.
  for (int i = 0; i < 250 && board.count("snap") == 0; i++) {
    std::this_thread::sleep_for(20ms);
    feed(c->frames(), chunker, unit(0, "delta"));
  }
  EXPECT_EQ(board.count("snap"), 1);
}

// A viewer should receive the units' own bytes joined together, start codes included and with no
// trace of the chunks they travelled in.
std::string bytesOf(std::initializer_list<video::AU> units) {
  std::string out;
  for (const auto& u : units) out += u.Data;
  return out;
}

TEST(Capture, H264StartsAtParameterSetsOrAKeyFrame) {
  auto C1 = unit(video::kFlagConfig, "C1"), C2 = unit(video::kFlagConfig, "C2");
  auto K1 = unit(video::kFlagKey, "K1"), K2 = unit(video::kFlagKey, "K2");
  auto D1 = unit(0, "D1"), D2 = unit(0, "D2"), D3 = unit(0, "D3");
  // A viewer's stream has to begin where a decoder can start. Units fed before that point are
  // dropped, like D1 in the third case, where C1 is held back and sent just ahead of K1. In the
  // second case K1 came without parameter sets and is not replayed, so the stream begins at K2.
  struct Case {
    const char* name;
    std::vector<video::AU> before, after;  // fed before and after the viewer joins
    std::string want;
  } cases[] = {
      {"joins mid-group: replays from the key frame",
       {C1, K1, D1},
       {D2},
       bytesOf({C1, K1, D1, D2})},
      {"no parameter sets yet: waits for a key frame", {K1, D1}, {D2, K2, D3}, bytesOf({K2, D3})},
      {"parameter sets only: the key frame gets them", {C1}, {D1, K1, D2}, bytesOf({C1, K1, D2})},
      {"new parameter sets start the stream", {K1}, {D1, C2, K2}, bytesOf({C2, K2})},
  };
  for (const auto& tc : cases) {
    video::FrameState frames({}, "");
    video::Chunker chunker(4);  // several chunks per unit
    for (const auto& u : tc.before) feed(frames, chunker, u);
    // Subscribing on the test thread, before the viewer starts, fixes the joining point between
    // the two lists. If it happened inside the thread, some of the later units could slip in
    // first.
    auto sub = frames.subscribeUnits();
    Sink sink;
    auto ctx = base::Context::background().withCancel();
    std::thread viewer([&] { streamUnits(ctx, frames, sub, sink.writer()); });
    for (const auto& u : tc.after) feed(frames, chunker, u);
    // Waits for enough bytes, not for equal ones, so that wrong content fails the comparison below
    // with its text shown and does not merely time out.
    EXPECT_TRUE(sink.waitFor([&](const std::string& d) { return d.size() >= tc.want.size(); }, 5s))
        << tc.name;
    // The stream has no end of its own, so it is canceled and joined before its output is
    // compared.
    ctx.cancel();
    viewer.join();
    EXPECT_EQ(sink.data(), tc.want) << tc.name;
  }
}

TEST(Capture, AFailedWriteEndsTheStream) {
  auto C1 = unit(video::kFlagConfig, "C1"), K1 = unit(video::kFlagKey, "K1");
  video::FrameState frames({}, "");
  video::Chunker chunker;
  feed(frames, chunker, C1);
  feed(frames, chunker, K1);
  Sink sink;
  sink.failAfter(2);  // the replayed parameter sets and key frame go through
  // The future is declared last, and the destructor of an async future waits for its task, so the
  // frames and the sink stay alive as long as the stream uses them.
  auto done = std::async(std::launch::async,
                         [&] { streamH264(base::Context::background(), frames, sink.writer()); });
  // A stream with nothing to write cannot notice that its client has gone, so new units are fed
  // until it returns, for about 2 s at most.
  for (int i = 0; i < 200 && done.wait_for(10ms) != std::future_status::ready; i++)
    feed(frames, chunker, unit(0, "D" + std::to_string(i)));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready)
      << "the stream kept going after a failed write";
  EXPECT_EQ(sink.data(), C1.Data + K1.Data);
}

// One part of the multipart stream: its JPEG, or nothing when malformed.
std::optional<std::string> nextPart(std::string_view& stream) {
  // Takes the part off the front of the caller's view. After a failure the view may already have
  // moved past the header, so parsing should stop there and not try again from the same view.
  std::string head = "--BoundaryString\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  if (stream.substr(0, head.size()) != head) return std::nullopt;
  stream.remove_prefix(head.size());
  size_t end = stream.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  auto len = base::parseInt(stream.substr(0, end));
  if (!len || *len < 0) return std::nullopt;
  stream.remove_prefix(end + 4);
  // The body and its closing line break must both be there: a length of 100 needs 102 bytes left.
  // A part still being written therefore counts as none, which lets this run on a stream that is
  // growing.
  if (stream.size() < static_cast<size_t>(*len) + 2) return std::nullopt;
  std::string jpeg(stream.substr(0, static_cast<size_t>(*len)));
  if (stream.substr(static_cast<size_t>(*len), 2) != "\r\n") return std::nullopt;
  stream.remove_prefix(static_cast<size_t>(*len) + 2);
  return jpeg;
}

// Works on its own copy of the view and stops at the first part that is unfinished or malformed,
// so the caller can repeat the count as more data arrives.
int completeParts(std::string_view stream) {
  int n = 0;
  while (!stream.empty() && nextPart(stream)) n++;
  return n;
}

TEST(Capture, MjpegPartsCarryEachPictureAsJpeg) {
  video::FrameState frames({}, "");
  // Subscribed before the first picture is set, so the viewer gets it however late its thread
  // starts.
  auto queue = frames.subscribeFrames();
  Sink sink;
  auto ctx = base::Context::background().withCancel();
  std::thread viewer([&] { streamPictures(ctx, frames, queue, 50, sink.writer()); });
  frames.setFrame(picture(64, 48, 1), video::SysClock::now());
  // The first picture has to be written out before the second is set, so the test does not depend
  // on what the queue does with pictures that pile up.
  ASSERT_TRUE(sink.waitFor([](const std::string& d) { return completeParts(d) >= 1; }));
  frames.setFrame(picture(32, 16, 2), video::SysClock::now());
  ASSERT_TRUE(sink.waitFor([](const std::string& d) { return completeParts(d) >= 2; }));
  ctx.cancel();
  viewer.join();

  std::string all = sink.data();
  std::string_view rest = all;
  auto first = nextPart(rest), second = nextPart(rest);
  ASSERT_TRUE(first && second);
  // Nothing may follow the last part; the stream writes no closing boundary when it is canceled.
  EXPECT_TRUE(rest.empty());
  // Identical bytes show that the quality of 50 reached the encoder. The two pictures differ in
  // size, so mixing up their order would be noticed as well.
  EXPECT_EQ(*first, *video::encodeJpeg(*picture(64, 48, 1), 50));
  auto img = video::decodeJpeg(*second);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 32);
  EXPECT_EQ(img->height, 16);
}

TEST(Capture, RefusalsAreOneErrorLine) {
  // The board's "abs" flag and the environment variable each suffice to refuse H.264. The frozen
  // case asks for MJPEG, so the status check is seen to cover both formats.
  struct Case {
    const char* name;
    const char* status;
    const char* screenEnv;  // TAPLINE_SCREEN, or null
    std::string format;
    std::string error;
  } cases[] = {
      {"mirroring off", R"({"ap":"idle"})", nullptr, "h264", kMirroringOff},
      {"frozen", R"({"ap":"streaming","fz":1})", nullptr, "mjpeg", kVideoFrozen},
      {"unknown format", R"({"ap":"streaming"})", nullptr, "gif", kCaptureFormat},
      {"no format", R"({"ap":"streaming"})", nullptr, "", kCaptureFormat},
      {"Android by status", R"({"ap":"streaming","abs":1})", nullptr, "h264", kAndroidNoH264},
      {"Android by environment", R"({"ap":"streaming"})", "android", "h264", kAndroidNoH264},
  };
  for (const auto& tc : cases) {
    ScopedEnv env("TAPLINE_SCREEN", tc.screenEnv);
    auto c = newConn();
    c->onStatus(tc.status);
    Sink sink;
    // A refusal returns by itself, so the call needs neither a second thread nor a context to
    // cancel.
    screencapture(base::Context::background(), *c,
                  Request{.cmd = "screencapture", .format = tc.format}, sink.writer());
    EXPECT_EQ(sink.data(), Response::Fail(tc.error).Encode() + "\n") << tc.name;
  }
  EXPECT_STREQ(kAndroidNoH264,
               "an Android phone's screen comes as pictures, not H.264: use --format mjpeg");
}

TEST(Capture, AirplayEnvironmentOverridesTheAndroidStatus) {
  ScopedEnv env("TAPLINE_SCREEN", "airplay");
  auto c = newConn();
  // With this status alone H.264 is refused, as the previous test shows; here the environment has
  // to win.
  c->onStatus(R"({"ap":"streaming","abs":1})");
  Sink sink;
  auto ctx = base::Context::background().withCancel();
  std::thread viewer([&] {
    screencapture(ctx, *c, Request{.cmd = "screencapture", .format = "h264"}, sink.writer());
  });
  EXPECT_TRUE(sink.waitFor([](const std::string& d) { return d.find('\n') != std::string::npos; }));
  ctx.cancel();
  viewer.join();
  // No unit was ever fed, so the acceptance line is the whole output.
  EXPECT_EQ(sink.data(), "{\"status\":\"ok\",\"data\":{\"format\":\"h264\"}}\n");
}

// The whole way with the real decoder: a board streaming a test pattern, one
// viewer taking H.264 and one taking MJPEG.
class LiveCapture : public ::testing::Test {
 protected:
  // Skipping inside `SetUp` keeps the test body from running, so the bodies can rely on a
  // connection and a non-empty list of units.
  void SetUp() override {
    auto ffmpeg = video::FFmpeg();
    if (!ffmpeg.ok()) GTEST_SKIP() << ffmpeg.error().message();
    units_ = video::testing::testStream(160, 120, 30, 10);
    if (units_.empty()) GTEST_SKIP() << "ffmpeg cannot encode the test stream";
    conn_ = newConn(*ffmpeg);
    conn_->onStatus(R"({"ap":"streaming"})");
  }
  // Feeds the units from `from` up to but not including `to`, and stops at the end of the list if
  // `to` is larger.
  void feedAll(size_t from, size_t to) {
    for (size_t i = from; i < to && i < units_.size(); i++)
      feed(conn_->frames(), chunker_, units_[i]);
  }

  std::vector<video::AU> units_;
  std::shared_ptr<Conn> conn_;
  // Kept in the fixture so that a stream fed in two calls goes on through the same chunker.
  video::Chunker chunker_{512};
};

TEST_F(LiveCapture, H264ReplaysParameterSetsAndTheKeyFrameFirst) {
  feedAll(0, 5);  // the viewer joins in the middle of a group
  Sink sink;
  auto ctx = base::Context::background().withCancel();
  std::thread viewer([&] {
    screencapture(ctx, *conn_, Request{.cmd = "screencapture", .format = "h264"}, sink.writer());
  });
  std::string header = "{\"status\":\"ok\",\"data\":{\"format\":\"h264\"}}\n";
  // Anything beyond the header is replayed video, so the viewer has joined by now and the units
  // fed next cannot be what it starts with.
  ASSERT_TRUE(sink.waitFor([&](const std::string& d) { return d.size() > header.size(); }));
  feedAll(5, units_.size());
  // How many of the later units still get through does not matter, because the checks below look
  // at the beginning of the stream.
  ctx.cancel();
  viewer.join();

  std::string all = sink.data();
  ASSERT_EQ(all.substr(0, header.size()), header);
  auto nals = video::testing::nalUnits(all.substr(header.size()));
  ASSERT_GE(nals.size(), 3u);
  EXPECT_EQ(video::testing::nalType(nals[0]), 7);  // SPS
  EXPECT_EQ(video::testing::nalType(nals[1]), 8);  // PPS
  // Other units may stand between the parameter sets and the picture, so the search goes on to the
  // first slice, type 1 or 5. It must be type 5, since a type 1 slice depends on pictures this
  // viewer never received.
  size_t firstPicture = 2;
  while (firstPicture < nals.size() && video::testing::nalType(nals[firstPicture]) != 1 &&
         video::testing::nalType(nals[firstPicture]) != 5)
    firstPicture++;
  ASSERT_LT(firstPicture, nals.size());
  EXPECT_EQ(video::testing::nalType(nals[firstPicture]), 5);  // IDR
}

TEST_F(LiveCapture, MjpegCarriesDecodedPictures) {
  Sink sink;
  auto ctx = base::Context::background().withCancel();
  std::thread viewer([&] {
    screencapture(ctx, *conn_, Request{.cmd = "screencapture", .format = "mjpeg", .quality = 80},
                  sink.writer());
  });
  std::string header = "{\"status\":\"ok\",\"data\":{\"format\":\"mjpeg\"}}\n";
  // The acceptance line is awaited before any video is fed, so decoding starts with a viewer
  // already present.
  ASSERT_TRUE(sink.waitFor([&](const std::string& d) { return d.size() >= header.size(); }));
  feedAll(0, units_.size());
  // The result is kept and checked after the join: returning from the test while the thread is
  // still joinable would end the whole process.
  bool two = sink.waitFor([&](const std::string& d) {
    return d.size() > header.size() &&
           completeParts(std::string_view(d).substr(header.size())) >= 2;
  });
  ctx.cancel();
  viewer.join();
  ASSERT_TRUE(two) << "decoded pictures did not reach the viewer";

  std::string all = sink.data();
  ASSERT_EQ(all.substr(0, header.size()), header);
  std::string_view rest = std::string_view(all).substr(header.size());
  auto part = nextPart(rest);
  ASSERT_TRUE(part);
  auto img = video::decodeJpeg(*part);
  ASSERT_TRUE(img.ok());
  // The pictures keep the size of the encoded stream; capture does not scale them.
  EXPECT_EQ(img->width, 160);
  EXPECT_EQ(img->height, 120);
}

// ---- through the daemon socket --------------------------------------------------

// No board anywhere: every board verb fails at selection.
class EmptyRadio : public carrier::Transport {
 public:
  base::Result<std::shared_ptr<proto::Link>> Connect(const base::Context&,
                                                     const carrier::Found&) override {
    return base::Error("no board");
  }
  // The scan succeeds with an empty list, so the verbs fail for want of a board and not because of
  // a radio error.
  base::Result<std::vector<carrier::Found>> Scan(const base::Context&,
                                             std::chrono::milliseconds) override {
    return std::vector<carrier::Found>{};
  }
};

TEST(ScreenVerbs, WithoutABoardBothAnswerWithTheSelectionError) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier process with
  // the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("screen_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  tapline::server::Server server;
  server.Transport = std::make_shared<EmptyRadio>();
  server.Config = *config::Config::LoadFrom(dir.string());
  server.Dir = dir.string();
  server.Version = "test-1";
  server.ScanTime = 10ms;
  // The socket exists before the serving thread starts, so the client can connect at once without
  // waiting for that thread.
  auto listener = tapline::server::Listen(dir.string());
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // The descriptor is moved into the task, which then owns it; the lambda is mutable because it
  // moves it on into `Serve`.
  auto serving = std::async(std::launch::async, [&, fd = std::move(*listener)]() mutable {
    return server.Serve(std::move(fd));
  });
  daemon::Client client{dir.string(), "test-1"};

  auto shot = client.roundTrip(Request{.cmd = "screenshot"});
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  auto reply = Response::Decode(*shot);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, "error");
  EXPECT_FALSE(reply->error.empty());

  // The stream request gets the same answer as its only line, then the end.
  auto fd = client.dial();
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(
      base::writeAll(fd->get(), Request{.cmd = "screencapture", .format = "h264"}.Encode() + "\n")
          .ok());
  std::string got;
  char buf[4096];
  // The loop ends when the server closes its side, so passing it also shows that a refused capture
  // does not leave the connection open.
  for (ssize_t n; (n = ::read(fd->get(), buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, *shot);

  // Has to come before `get()`, which waits for `Serve` to return.
  server.Stop();
  EXPECT_TRUE(serving.get().ok());
  fs::remove_all(dir);
}

}  // namespace
