// The whole mirrored-screen path for real: the drawn phone, encoded by ffmpeg,
// cut into chunks, reassembled, decoded by another ffmpeg into the frame state.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "screen.h"
#include "sim/phone/phone.h"
#include "tapline/video/frame_state.h"
#include "tapline/video/picture_diff.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using tapline::video::FrameState;
using tapline::video::SysClock;

struct Pipeline {
  std::mutex mu;
  std::vector<std::string> logs;
  FrameState fs;
  std::atomic<size_t> chunks{0};
  Phone phone;

  explicit Pipeline(PhoneOptions o)
      : fs(tapline::video::FrameHooks{"0a0b0c0d0e0f",
                                      [this](const std::string& l) {
                                        std::lock_guard lk(mu);
                                        logs.push_back(l);
                                      },
                                      {}},
           "/usr/bin/ffmpeg"),
        phone(std::move(o), [this](std::string c) {
          chunks++;
          fs.onVideo(c, false);
        }) {}

  bool logged(const std::string& part) {
    std::lock_guard lk(mu);
    for (auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

using Diff = video::PictureDiff;

// The newest decoded frame after moment that shows the picture the phone sent last.
video::ImagePtr waitForMatch(Pipeline& p, SysClock::time_point moment, Diff* out) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = p.fs.Fresh(base::Context::background(), moment, 1s);
    auto sent = p.phone.lastSent();
    if (frame && sent && frame->width == sent->width && frame->height == sent->height) {
      Diff d = video::pictureDiff(*frame, *sent);
      *out = d;
      if (d.mean < 3 && d.farFraction < 0.02) return frame;
      moment = p.fs.times().captured;  // an older picture: wait for the next one
    }
  }
  return nullptr;
}

// The notes app is light where the home screen is dark.
bool showsNotes(const video::ImagePtr& picture) {
  return picture && picture->width == 1170 && picture->at(600, 1700)[0] > 200;
}

TEST(PipelineTest, DecodedFrameMatchesTheDrawnScreen) {
  PhoneOptions o;  // the default 1170 x 2532 screen
  Pipeline p(o);
  ASSERT_TRUE(p.phone.start().ok());

  Diff d;
  auto first = waitForMatch(p, SysClock::time_point{}, &d);
  ASSERT_TRUE(first) << "mean " << d.mean << " far " << d.farFraction;
  EXPECT_EQ(first->width, 1170);
  EXPECT_EQ(first->height, 2532);
  EXPECT_FALSE(p.fs.config().empty());
  ASSERT_FALSE(p.fs.gop().empty());
  EXPECT_TRUE(p.fs.gop()[0]->key());

  // A tap on the notes icon: the next frames show the app.
  Layout l = Layout::forSize(1170, 2532);
  auto before = SysClock::now();
  p.phone.command("abs " + std::to_string(std::lround(l.icons[0].first * 32767.0 / 1169)) + " " +
                  std::to_string(std::lround(l.icons[0].second * 32767.0 / 2531)));
  ASSERT_EQ(p.phone.command("click"), "ok");
  ASSERT_EQ(p.phone.view(), "app:Notes");
  // The click changes the view at once, but a picture of the home screen that
  // was being drawn meanwhile may still go out after it. Wait until the phone
  // has sent the app, so that a late home frame cannot count as the match.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!showsNotes(p.phone.lastSent()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(showsNotes(p.phone.lastSent()));
  auto notes = waitForMatch(p, before, &d);
  ASSERT_TRUE(notes) << "mean " << d.mean << " far " << d.farFraction;
  EXPECT_TRUE(showsNotes(notes));
  auto status = p.phone.status();
  ASSERT_TRUE(status.vageMs);
  EXPECT_LT(*status.vageMs, 5000);
}

// A phone mirrors a change of view as an animation, so frames keep coming for a
// while after it; the simulator sends its picture again when the animation
// ends. Without that, a still screen sent nothing until the next refresh, and
// anything waiting for a frame from a moment after the change waited for it.
TEST(PipelineTest, AChangeOfViewIsFollowedByAFrameAsItsAnimationEnds) {
  PhoneOptions o;
  o.width = 390;
  o.height = 844;
  o.refreshMs = 600'000;  // no refresh during the test
  o.transitionMs = 300;
  Pipeline p(o);
  ASSERT_TRUE(p.phone.start().ok());
  Diff d;
  ASSERT_TRUE(waitForMatch(p, SysClock::time_point{}, &d));

  Layout l = Layout::forSize(o.width, o.height);
  p.phone.command("abs " + std::to_string(std::lround(l.icons[0].first * 32767.0 / (o.width - 1))) +
                  " " + std::to_string(std::lround(l.icons[0].second * 32767.0 / (o.height - 1))));
  auto clicked = SysClock::now();
  ASSERT_EQ(p.phone.command("click"), "ok");
  ASSERT_EQ(p.phone.view(), "app:Notes");
  auto late = p.fs.Fresh(base::Context::background(), clicked + 250ms, 30s);
  ASSERT_TRUE(late) << "no frame after the animation";
  EXPECT_GT(late->at(o.width / 2, o.height * 2 / 3)[0], 200) << "the frame does not show Notes";
}

TEST(PipelineTest, KilledDecoderRestartsAtTheNextKeyFrame) {
  PhoneOptions o;
  o.width = 390;
  o.height = 844;
  o.keyIntervalMs = 1000;
  o.refreshMs = 500;
  Pipeline p(o);
  ASSERT_TRUE(p.phone.start().ok());
  Diff d;
  ASSERT_TRUE(waitForMatch(p, SysClock::time_point{}, &d));

  pid_t old = p.fs.decoderPid();
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);

  // Keep the screen changing so that units keep arriving for the dead decoder.
  auto killedAt = SysClock::now();
  bool restarted = false;
  for (int i = 0; i < 100 && !restarted; i++) {
    p.phone.command(i % 2 ? "move 30 0" : "move -30 0");
    std::this_thread::sleep_for(100ms);
    pid_t now = p.fs.decoderPid();
    restarted = now != 0 && now != old;
  }
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(p.logged("0a0b0c0d0e0f: decoder fell behind or stopped ("));
  EXPECT_TRUE(p.logged("); restarting at the next IDR"));
  EXPECT_GE(p.fs.gaps(), 1u);
  auto after = waitForMatch(p, killedAt, &d);
  EXPECT_TRUE(after) << "mean " << d.mean << " far " << d.farFraction;
}

TEST(PipelineTest, StalledAndMirroringOffSendNothing) {
  PhoneOptions o;
  o.width = 390;
  o.height = 844;
  o.refreshMs = 200;
  Pipeline p(o);
  ASSERT_TRUE(p.phone.start().ok());
  Diff d;
  ASSERT_TRUE(waitForMatch(p, SysClock::time_point{}, &d));

  for (auto setting : {&Phone::setStalled, &Phone::setMirroring}) {
    bool stalledCase = setting == &Phone::setStalled;
    (p.phone.*setting)(stalledCase);  // stalled on / mirroring off
    // Let units already in the encoder come out: wait until no chunk came for a while.
    for (size_t seen = p.chunks + 1; seen != p.chunks;) {
      seen = p.chunks;
      std::this_thread::sleep_for(500ms);
    }
    size_t before = p.chunks;
    p.phone.command("move 40 40");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(p.chunks, before);
    EXPECT_EQ(p.phone.status().streaming, stalledCase);
    (p.phone.*setting)(!stalledCase);
  }
  size_t before = p.chunks;
  for (auto until = SysClock::now() + 30s; p.chunks == before && SysClock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(p.chunks, before);  // mirroring again
}

}  // namespace
}  // namespace sim
