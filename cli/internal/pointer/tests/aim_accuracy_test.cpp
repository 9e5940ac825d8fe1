// Where aimed taps land on the full-size simulated phone, seen without video:
// the drawn pointer, the phone's acceleration and the vision are the same as
// tapline-sim mirrors, so a bias found here is a bias of the model or of the
// drawing, not of video timing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "fakes.h"
#include "pointer/pointer.h"
#include "video/decoder.h"
#include "video/frame_state.h"

namespace tapline::pointer {
namespace {

using testing::onSim;
using testing::SimBoard;

base::Context bg() {
  return base::Context::background();
}

sim::PhoneOptions fullPhone(double accel) {
  sim::PhoneOptions o;  // 1170 x 2532 pixels, 800 units across
  o.accel = accel;
  return o;
}

struct Tapped {
  double tx, ty;          // target
  double sx, sy;          // where the aim's sighting put the pointer
  double truthX, truthY;  // where the pointer was when it was sighted
  double cx, cy;          // where the click landed
};

// Aimed taps at random targets; every fraction is of the screen's size.
std::vector<Tapped> aimedTaps(Pointer& p, SimBoard& b, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> f(0.08, 0.92);
  const double W = 1170, H = 2532;
  std::vector<Tapped> out;
  (void)b.phone.report(true);
  for (int i = 0; i < n; i++) {
    Tapped t{};
    t.tx = f(rng);
    t.ty = f(rng);
    EXPECT_TRUE(p.Point(bg(), false, t.tx, t.ty).ok());
    auto [px, py] = b.phone.pointer();
    t.truthX = px / W;
    t.truthY = py / H;
    auto seen = p.measure(bg(), t.tx, t.ty);
    EXPECT_TRUE(seen.ok() && seen->found) << "tap " << i;
    if (seen.ok()) {
      t.sx = seen->x;
      t.sy = seen->y;
    }
    // The model still holds the position, so this only aims (and taps).
    EXPECT_TRUE(p.Tap(bg(), true, true, 1, t.tx, t.ty).ok()) << "tap " << i;
    auto events = b.phone.report(true)["events"];
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) continue;
    t.cx = events.back()["x"].get<double>() / W;
    t.cy = events.back()["y"].get<double>() / H;
    out.push_back(t);
  }
  return out;
}

TEST(AimAccuracy, Diagnose) {
  for (double accel : {0.0, 0.5}) {
    auto b = std::make_shared<SimBoard>(fullPhone(accel));
    auto p = onSim(b);
    ASSERT_TRUE(p->Calibrate(bg()).ok());
    std::printf("accel %.1f: span %d x %d origin %.4f %.4f\n", accel, p->Span->W, p->Span->H,
                p->Origin[0], p->Origin[1]);
    auto taps = aimedTaps(*p, *b, 50, 7);
    double sumSight = 0, sumClick = 0, worst = 0;
    for (auto& t : taps) {
      std::printf(
          "  target %.4f %.4f  truth-target %+6.1f %+6.1f px  sight-truth %+5.1f %+5.1f px  "
          "click-target %+5.1f %+5.1f px\n",
          t.tx, t.ty, (t.truthX - t.tx) * 1170, (t.truthY - t.ty) * 2532, (t.sx - t.truthX) * 1170,
          (t.sy - t.truthY) * 2532, (t.cx - t.tx) * 1170, (t.cy - t.ty) * 2532);
      sumSight += t.sx - t.truthX;
      sumClick += t.cx - t.tx;
      worst = std::max({worst, std::fabs(t.cx - t.tx), std::fabs(t.cy - t.ty)});
    }
    std::printf("accel %.1f: mean sighting error x %+.2f px, mean click miss x %+.2f px, worst %.4f\n",
                accel, sumSight / taps.size() * 1170, sumClick / taps.size() * 1170, worst);
  }
}

// The simulated phone mirrored for real: drawn, encoded by ffmpeg, cut into
// chunks, decoded by another ffmpeg into the frame state the daemon uses.
class Mirrored : public Device, public Screen {
 public:
  explicit Mirrored(sim::PhoneOptions o, const std::string& ffmpeg)
      : fs(video::FrameHooks{"0a0b0c0d0e0f", [](const std::string&) {},
                              [] {
                                video::Mirror m;
                                m.streaming = true;
                                return m;
                              },
                              {}}, ffmpeg),
        phone(std::move(o), [this](std::string c) { fs.onVideo(c, false); }) {}
  video::FrameState fs;
  sim::Phone phone;

  int Links() override { return 1; }
  base::Status Send(const base::Context&, const std::string& command) override {
    std::string reply = phone.command(command);
    if (reply.rfind("err ", 0) == 0) return base::Error(reply.substr(4));
    return base::Ok();
  }
  video::ImagePtr Frame() override { return fs.Frame(); }
  video::ImagePtr Fresh(const base::Context& ctx, video::SysTime after,
                        base::Duration limit) override {
    return fs.Fresh(ctx, after, limit);
  }
  bool Live() override { return fs.Live(); }
  void Settled(const base::Context& ctx, base::Duration quiet, base::Duration minWait,
               base::Duration maxWait) override {
    fs.Settled(ctx, quiet, minWait, maxWait);
  }
};

TEST(AimAccuracy, DiagnoseVideo) {
  auto ffmpeg = video::FFmpeg();
  ASSERT_TRUE(ffmpeg.ok());
  for (double accel : {0.0, 0.5}) {
    auto b = std::make_shared<Mirrored>(fullPhone(accel), *ffmpeg);
    ASSERT_TRUE(b->phone.start().ok());
    ASSERT_TRUE(b->fs.Fresh(bg(), {}, std::chrono::seconds(20)));
    auto p = Pointer::New(b, b, "");
    p->Log = [](const std::string& m) { std::printf("log: %s\n", m.c_str()); };
    auto cal = p->Calibrate(bg());
    ASSERT_TRUE(cal.ok()) << cal.error().message();
    std::printf("video accel %.1f: span %d x %d origin %.4f %.4f\n", accel, p->Span->W, p->Span->H,
                p->Origin[0], p->Origin[1]);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> f(0.08, 0.92);
    const double W = 1170, H = 2532;
    double sumSight = 0, sumClick = 0, worst = 0;
    int n = 30;
    (void)b->phone.report(true);
    for (int i = 0; i < n; i++) {
      double tx = f(rng), ty = f(rng);
      ASSERT_TRUE(p->Point(bg(), false, tx, ty).ok());
      auto [px, py] = b->phone.pointer();
      auto seen = p->measure(bg(), tx, ty);
      ASSERT_TRUE(seen.ok());
      auto [qx, qy] = b->phone.pointer();
      ASSERT_TRUE(p->Tap(bg(), true, false, 1, tx, ty).ok());
      auto events = b->phone.report(true)["events"];
      ASSERT_EQ(events.size(), 1u);
      double cx = events.back()["x"].get<double>(), cy = events.back()["y"].get<double>();
      std::printf(
          "  target %6.1f %6.1f truth-target %+6.1f %+6.1f sight-truth %+6.1f %+6.1f (found %d, back "
          "%+.1f) click-target %+6.1f %+6.1f\n",
          tx * W, ty * H, px - tx * W, py - ty * H, seen->x * W - px, seen->y * H - py,
          seen->found, qx - px, cx - tx * W, cy - ty * H);
      sumSight += seen->x * W - px;
      sumClick += cx - tx * W;
      worst = std::max({worst, std::fabs(cx - tx * W) / W, std::fabs(cy - ty * H) / H});
    }
    std::printf("video accel %.1f: mean sighting error x %+.2f px, mean click miss x %+.2f px, worst %.4f\n",
                accel, sumSight / n, sumClick / n, worst);
    b->phone.stop();
  }
}

}  // namespace
}  // namespace tapline::pointer
