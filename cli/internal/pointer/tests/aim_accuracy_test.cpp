// Where aimed taps land on the full-size simulated phone. Without video the
// drawn pointer, the phone's acceleration and the vision are the same as
// tapline-sim mirrors, so a bias found there is one of the model or of the
// drawing; through the real mirroring path (ffmpeg both ways) a bias is one of
// timing: which picture a sighting compares.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "fakes.h"
#include "tapline/pointer/frame_screen.h"
#include "tapline/pointer/pointer.h"
#include "tapline/video/decoder.h"
#include "tapline/video/frame_state.h"

namespace tapline::pointer {
namespace {

using testing::bg;
using testing::onSim;
using testing::SimBoard;

constexpr double kW = 1170, kH = 2532;  // the full-size phone's pixels

sim::PhoneOptions fullPhone(double accel) {
  sim::PhoneOptions o;  // 1170 x 2532 pixels, 800 units across
  o.accel = accel;
  return o;
}

enum class Curve { kLinear, kGentle, kSteep };

struct ScreenSize {
  const char* name;
  int width, height, unitsPerWidth;
};
constexpr ScreenSize kFull{"1170x2532", 1170, 2532, 800};
constexpr ScreenSize kSmall{"590x1278", 590, 1278, 400};

sim::PhoneOptions phoneWith(const ScreenSize& s, Curve c) {
  sim::PhoneOptions o;
  o.width = s.width;
  o.height = s.height;
  o.unitsPerWidth = s.unitsPerWidth;
  o.accel = c == Curve::kGentle ? 0.5 : 0;
  o.steep = c == Curve::kSteep;
  return o;
}

const char* nameOf(Curve c) {
  switch (c) {
    case Curve::kLinear:
      return "no acceleration";
    case Curve::kGentle:
      return "gentle curve";
    case Curve::kSteep:
      return "steep curve";
  }
  return "";
}

struct Landing {
  double tx, ty;  // target, fractions
  double cx, cy;  // the click, fractions
};

// Taps at random targets away from the edges; where each click landed.
std::vector<Landing> taps(Pointer& p, SimBoard& b, bool aimed, int n, unsigned seed) {
  sim::Phone& phone = b.phone;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> f(0.08, 0.92);
  std::vector<Landing> out;
  auto first = phone.report(true);
  double w = first["w"].get<double>(), h = first["h"].get<double>();
  for (int i = 0; i < n; i++) {
    double tx = f(rng), ty = f(rng);
    auto st = p.Tap(bg(), aimed, true, 1, tx, ty);
    EXPECT_TRUE(st.ok()) << "tap " << i << ": " << st.error().message();
    // A lagging phone takes the click once the next picture is taken.
    (void)b.Fresh(bg(), video::SysClock::now(), std::chrono::seconds(1));
    auto events = phone.report(true)["events"];
    EXPECT_EQ(events.size(), 1u) << "tap " << i;
    if (events.empty()) continue;
    out.push_back(
        {tx, ty, events.back()["x"].get<double>() / w, events.back()["y"].get<double>() / h});
  }
  return out;
}

// Every landing within 1 % of the screen per axis; prints the worst.
void expectWithinOnePercent(const std::vector<Landing>& landed, const std::string& name) {
  double worst = 0;
  for (size_t i = 0; i < landed.size(); i++) {
    const auto& t = landed[i];
    EXPECT_LE(std::fabs(t.cx - t.tx), 0.01) << name << " tap " << i;
    EXPECT_LE(std::fabs(t.cy - t.ty), 0.01) << name << " tap " << i;
    worst = std::max({worst, std::fabs(t.cx - t.tx), std::fabs(t.cy - t.ty)});
  }
  std::printf("%s: worst miss %.4f of the screen\n", name.c_str(), worst);
}

// Aimed taps on both screen sizes and all three curves; with lag, every first
// picture after a command still shows the screen from before it.
void aimedTapsEverywhere(bool lag) {
  for (const ScreenSize& screen : {kFull, kSmall}) {
    for (Curve curve : {Curve::kLinear, Curve::kGentle, Curve::kSteep}) {
      std::string name = std::string(screen.name) + ", " + nameOf(curve) + (lag ? ", lagging" : "");
      auto b = std::make_shared<testing::LaggingBoard>(phoneWith(screen, curve));
      auto p = onSim(b);
      ASSERT_TRUE(p->Calibrate(bg()).ok()) << name;
      // Home is the pixel corner: a calibration that misplaces its sightings
      // shows here first (the probe's nudge once put it 0.005 of the width off).
      // Two pixels is about a unit on the small screen.
      double tolerance = std::max(0.002, 2.0 / screen.width);
      EXPECT_NEAR(p->Origin[0], 0, tolerance) << name;
      EXPECT_NEAR(p->Origin[1], 0, tolerance) << name;
      b->lag = lag;
      auto landed = taps(*p, *b, true, 100, 7);
      ASSERT_EQ(landed.size(), 100u) << name;
      expectWithinOnePercent(landed, name);
    }
  }
}

TEST(AimAccuracy, EveryAimedTapLandsWithinOnePercent) {
  aimedTapsEverywhere(false);
}

TEST(AimAccuracy, EveryAimedTapLandsWithinOnePercentWhenPicturesLag) {
  aimedTapsEverywhere(true);
}

// Unaimed taps rely on the model alone: on the gentle curve the gain the
// calibration learned from its nudges must carry them within 1 % too.
TEST(AimAccuracy, EveryUnaimedTapLandsWithinOnePercentOnTheGentleCurve) {
  for (const ScreenSize& screen : {kFull, kSmall}) {
    std::string name = std::string(screen.name) + ", unaimed, gentle curve";
    auto b = std::make_shared<SimBoard>(phoneWith(screen, Curve::kGentle));
    auto p = onSim(b);
    ASSERT_TRUE(p->Calibrate(bg()).ok()) << name;
    auto landed = taps(*p, *b, false, 100, 11);
    ASSERT_EQ(landed.size(), 100u) << name;
    expectWithinOnePercent(landed, name);
  }
}

// The first picture after a move may still show the pointer where it was (a slow
// command, a busy machine): compared with the nudge, it shows the nudged pointer
// alone, half a nudge from where the pointer is. Such a sighting must be taken
// again, never believed.
TEST(AimAccuracy, ASightingFromAPictureThatLagsTheMoveIsTakenAgain) {
  for (double accel : {0.0, 0.5}) {
    auto b = std::make_shared<testing::LaggingBoard>(fullPhone(accel));
    auto p = Pointer::New(b, b, "");
    ASSERT_TRUE(p->Calibrate(bg()).ok()) << accel;
    b->lag = true;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> f(0.1, 0.85);
    for (int i = 0; i < 12; i++) {
      double tx = f(rng), ty = f(rng);
      ASSERT_TRUE(p->Point(bg(), false, tx, ty).ok());
      auto seen = p->measure(bg(), tx, ty);
      ASSERT_TRUE(seen.ok()) << seen.error().message();
      // The phone catches up with the commands still on their way.
      (void)b->Fresh(bg(), video::SysClock::now(), std::chrono::seconds(1));
      auto [px, py] = b->phone.pointer();
      ASSERT_TRUE(seen->found) << "accel " << accel << " target " << i;
      // A few pixels of outline either way; a stale picture puts it 9 px off.
      EXPECT_NEAR(seen->x * kW, px, 5) << "accel " << accel << " target " << i;
      EXPECT_NEAR(seen->y * kH, py, 5) << "accel " << accel << " target " << i;
      EXPECT_TRUE(seen->retaken) << "accel " << accel << " target " << i;
    }
  }
}

// The simulated phone mirrored for real: drawn, encoded by ffmpeg, cut into
// chunks, decoded by another ffmpeg into the frame state the daemon uses, which
// the pointer sees through the daemon's own adapter.
class Mirrored : public Device {
 public:
  Mirrored(sim::PhoneOptions o, const std::string& ffmpeg)
      : fs(video::FrameHooks{"0a0b0c0d0e0f",
                             [](const std::string&) {},
                             [] {
                               video::Mirror m;
                               m.streaming = true;
                               return m;
                             },
                             {}},
           ffmpeg),
        phone(withClock(std::move(o), born), [this](std::string c) { fs.onVideo(c, false); }) {}
  ~Mirrored() override { phone.stop(); }

  std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
  video::FrameState fs;
  FrameScreen screen{fs};
  sim::Phone phone;

  static uint32_t millisSince(std::chrono::steady_clock::time_point t) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
  }
  static sim::PhoneOptions withClock(sim::PhoneOptions o, std::chrono::steady_clock::time_point t) {
    o.boardMillis = [t] { return millisSince(t); };
    return o;
  }

  int Links() override { return 1; }
  base::Status Send(const base::Context&, const std::string& command) override {
    // The board's replies carry its clock, as its status does for the daemon.
    fs.learnClock(millisSince(born));
    std::string reply = phone.command(command);
    if (reply.rfind("err ", 0) == 0) return base::Error(reply.substr(4));
    return base::Ok();
  }
};

// Right after a move the mirrored video still shows the pointer where it was;
// a sighting that compares the nudge with that picture sees the nudged pointer
// alone, half a nudge (about 9 pixels here) right of where it is.
TEST(AimAccuracy, ASightingRightAfterAMoveSeesThePointerWhereItIs) {
  auto ffmpeg = video::FFmpeg();
  if (!ffmpeg.ok()) GTEST_SKIP() << ffmpeg.error().message();
  auto b = std::make_shared<Mirrored>(fullPhone(0), *ffmpeg);
  ASSERT_TRUE(b->phone.start().ok());
  ASSERT_TRUE(b->fs.Fresh(bg(), {}, std::chrono::seconds(20))) << "no video from the phone";
  auto p = Pointer::New(b, std::shared_ptr<Screen>(b, &b->screen), "");
  // What the model saw is the first thing to read when this fails.
  p->Log = [](const std::string& m) { std::printf("pointer: %s\n", m.c_str()); };
  ASSERT_TRUE(p->Calibrate(bg()).ok());
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> f(0.1, 0.85);
  // A loaded machine may take longer than the aim waits for a picture: such a
  // sighting is "not found" (the tap then goes unchecked), never a wrong place.
  int found = 0;
  for (int i = 0; i < 8; i++) {
    double tx = f(rng), ty = f(rng);
    ASSERT_TRUE(p->Point(bg(), false, tx, ty).ok());
    auto [px, py] = b->phone.pointer();
    auto seen = p->measure(bg(), tx, ty);
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    if (!seen->found) continue;
    found++;
    EXPECT_NEAR(seen->x * kW, px, 3) << "target " << i;
    EXPECT_NEAR(seen->y * kH, py, 3) << "target " << i;
  }
  // Under the sanitizers on a busy machine most pictures come too late; one
  // sighting in the right place still shows the picture compared was current.
  EXPECT_GE(found, 1) << "the pointer was never seen";
}

}  // namespace
}  // namespace tapline::pointer
