// Measuring the model from the mirrored screen: the pointer is found by moving it
// a little and looking for the small blob that changed.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "round.h"
#include "tapline/pointer/pointer.h"
#include "tapline/pointer/vision.h"

namespace tapline::pointer {

using base::Error;
using base::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The probe move: big enough to show as a blob, small enough to stay on screen.
constexpr int kNudge = 12;
constexpr double kFindShift = 0.025;
// A pointer this close to an edge may be half off screen: not a reliable sighting.
constexpr double kEdge = 0.03;
// A probe point past this is too near the far edge to trust the span from it.
constexpr double kProbeLimit = 0.94;
constexpr int kMinFirstStop = 30;
constexpr int kMinSpan = 100, kMaxSpan = 5000;
constexpr double kMaxOrigin = 0.2;
constexpr double kDefaultAspect = 6.0 / 13.0;
// Aims closer than this need no correcting move. Kept well inside the 1 % a tap
// must land within: a sighting is itself off by up to a few pixels (with pointer
// acceleration the nudge travels less than the span says), and a miss left
// uncorrected adds to that. A correction is one small move, so it costs no time.
constexpr double kOnTarget = 0.006;
// Staleness thresholds.
constexpr double kMaxAspectChange = 0.02;
constexpr double kMaxDrift = 0.015;
constexpr int kFarInARow = 2;

std::string format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string move(int x, int y) {
  return "move " + std::to_string(x) + " " + std::to_string(y);
}

}  // namespace

Status Pointer::aim(const base::Context& ctx, double tx, double ty) {
  Seen = false;
  TRY(Sighting m, measure(ctx, tx, ty));
  if (!m.found) {
    Log(format("aim (%.3f, %.3f): pointer not found", tx, ty));
    return Error(kAimNotFound, base::ErrorKind::kAimNotFound);
  }
  double ex = std::fabs(m.x - tx), ey = std::fabs(m.y - ty);
  Seen = true;
  Miss = std::max(ex, ey);
  if (Miss <= kLearnWithin) {
    far_ = 0;
    learn('x', Fix('x', tx), m.x);
    learn('y', Fix('y', ty), m.y);
    (void)save();
  } else {
    far_++;
    Log(format("aim (%.3f, %.3f): pointer found far off at (%.3f, %.3f)", tx, ty, m.x, m.y));
  }
  if (ex <= kOnTarget && ey <= kOnTarget) return base::Ok();
  int cx = roundEven(Span->W * (tx - m.x));
  int cy = roundEven(Span->H * (ty - m.y));
  auto before = pos_;
  TRY_STATUS(travel(ctx, cx, cy));
  if (before && far_ == 0)
    pos_ = std::pair{before->first + cx, before->second + cy};
  else
    pos_.reset();
  return base::Ok();
}

base::Result<Sighting> Pointer::measure(const base::Context& ctx, double tx, double ty) {
  screen_->Settled(ctx, milliseconds(150), milliseconds(100), milliseconds(600));
  video::ImagePtr before = currentFrame(ctx, milliseconds(1200));
  if (!before) {
    Log("aim: no picture since the pointer moved");
    return Sighting{};
  }
  auto t = video::SysClock::now();
  // Near the right edge the nudge goes left so that the pointer stays visible.
  int d = tx >= 0.9 ? -kNudge : kNudge;
  TRY_STATUS(send(ctx, move(d, 0)));
  // As long as the probe waits: on a busy machine the mirrored picture of the
  // nudge can take longer than a second, and without it the tap goes unchecked.
  video::ImagePtr after = screen_->Fresh(ctx, t, seconds(3));
  if (after) {
    screen_->Settled(ctx, milliseconds(100), milliseconds(50), milliseconds(400));
    after = screen_->Frame();
  } else {
    Log("aim: no picture since the nudge");
  }
  TRY_STATUS(send(ctx, move(-d, 0)));
  double shift = static_cast<double>(d) / Span->W;
  Found f = LocateBack(before.get(), after.get(), nullptr, tx, ty, shift, 0.12, 0.08);
  if (!f.found) f = LocateBack(before.get(), after.get(), nullptr, 0.5, 0.5, shift, 0.5, 0.5);
  return Sighting{f.found, f.x, f.y};
}

video::ImagePtr Pointer::currentFrame(const base::Context& ctx, base::Duration limit) {
  video::ImagePtr latest = screen_->Frame();
  if (movedAt_ == video::SysTime{}) return latest;
  return screen_->Fresh(ctx, movedAt_, limit);
}

base::Result<Sighting> Pointer::findPointer(const base::Context& ctx) {
  screen_->Settled(ctx, milliseconds(400), milliseconds(800), seconds(3));
  video::ImagePtr before = currentFrame(ctx, seconds(3));
  if (!before) return Sighting{};
  auto t1 = video::SysClock::now();
  TRY_STATUS(send(ctx, move(kNudge, 0)));
  video::ImagePtr after = screen_->Fresh(ctx, t1, seconds(3));
  if (after) {
    screen_->Settled(ctx, milliseconds(150), milliseconds(100), milliseconds(600));
    after = screen_->Frame();
  }
  auto t2 = video::SysClock::now();
  TRY_STATUS(send(ctx, move(-kNudge, 0)));
  video::ImagePtr back;
  if (after && screen_->Fresh(ctx, t2, seconds(3))) {
    screen_->Settled(ctx, milliseconds(150), milliseconds(100), milliseconds(600));
    back = screen_->Frame();
  }
  Found f = LocateBack(before.get(), after.get(), back.get(), 0.5, 0.5, kFindShift, 0.5, 0.5);
  bool inside = f.found && f.x > kEdge && f.x < 1 - kEdge && f.y > kEdge && f.y < 1 - kEdge;
  return Sighting{inside, f.x, f.y};
}

base::Result<std::vector<Stop>> Pointer::probeStops(const base::Context& ctx,
                                                    const std::vector<int>& stops) {
  std::vector<Stop> found;
  TRY_STATUS(send(ctx, "home"));
  int at = 0;
  for (int units : stops) {
    // Raw moves: the span is measured in what the board sends, before pacing.
    TRY_STATUS(moveXY(ctx, units - at, units - at));
    at = units;
    if (!screen_->Live()) break;
    TRY(Sighting s, findPointer(ctx));
    if (!s.found) {
      TRY(Sighting again, findPointer(ctx));
      s = again;
    }
    if (!s.found) break;
    found.push_back(Stop{units, s.x, s.y});
  }
  return found;
}

bool Pointer::calibrationOK(const std::vector<Stop>& found, const std::vector<int>& wanted) {
  if (found.size() != wanted.size()) return false;
  return std::all_of(found.begin(), found.end(),
                     [](const Stop& s) { return std::max(s.x, s.y) <= kProbeLimit; });
}

std::optional<double> Pointer::frameAspect() {
  if (!screen_) return std::nullopt;
  auto f = screen_->Frame();
  if (!f || f->height <= 0) return std::nullopt;
  return static_cast<double>(f->width) / f->height;
}

Status Pointer::Calibrate(const base::Context& ctx) {
  pos_.reset();
  if (!screen_) return Error(kCalibrationNotFound, base::ErrorKind::kPointerNotFound);
  std::vector<int> stops{150, 350};
  base::Result<std::vector<Stop>> probe = std::vector<Stop>{};
  for (;;) {
    probe = probeStops(ctx, stops);
    bool again = probe.ok() && !calibrationOK(*probe, stops) && stops[0] / 2 >= kMinFirstStop &&
                 screen_->Live();
    if (!again) break;
    for (int& s : stops) s /= 2;
    Log(format("calibration: pointer missed or at the screen edge; again with stops [%d %d]",
               stops[0], stops[1]));
  }
  if (!probe.ok()) return probe.error();
  std::vector<Stop> pts = *probe;
  if (pts.size() < 2 || pts[0].x == pts[1].x || pts[0].y == pts[1].y)
    return Error(kCalibrationNotFound, base::ErrorKind::kPointerNotFound);
  // The probe sightings took the nudge for a fixed share of the width; with the
  // span known, the nudge's own share moves every sighting to where the
  // pointer really was (the span itself, a difference, is unaffected).
  double du = pts[1].units - pts[0].units;
  double w0 = du / (pts[1].x - pts[0].x);
  double nudgeError = (kFindShift - kNudge / w0) / 2;
  if (w0 >= kMinSpan && w0 <= kMaxSpan) {
    for (Stop& s : pts) s.x += nudgeError;
  }
  int w = roundEven(du / (pts[1].x - pts[0].x));
  int h = roundEven(du / (pts[1].y - pts[0].y));
  if (w < kMinSpan || w > kMaxSpan || h < kMinSpan || h > kMaxSpan)
    return Error(kCalibrationNotFound, base::ErrorKind::kPointerNotFound);

  Span = Size{w, h};
  Origin = {pts[0].x - pts[0].units / static_cast<double>(w),
            pts[0].y - pts[0].units / static_cast<double>(h)};
  // Home always reaches the corner; an origin far from it is a bad sighting.
  if (std::fabs(Origin[0]) > kMaxOrigin || std::fabs(Origin[1]) > kMaxOrigin) Origin = {0, 0};
  Aspect = frameAspect().value_or(kDefaultAspect);
  Pace = BoardPace ? BoardPace() : 0;
  Quality.reset();
  far_ = 0;
  seen_.clear();
  for (const Stop& s : pts) {
    learn('x', s.units / static_cast<double>(w) + Origin[0], s.x);
    learn('y', s.units / static_cast<double>(h) + Origin[1], s.y);
  }
  Log(format("calibration: span %d x %d, offset %.3f / %.3f", w, h, Origin[0], Origin[1]));
  return save();
}

Verified Pointer::Verify(const base::Context& ctx, double x, double y) {
  if (auto st = Point(ctx, false, x, y); !st.ok()) return Verified{false, 0, st};
  if (!screen_ || !Span) return Verified{};
  auto m = measure(ctx, x, y);
  if (!m.ok()) return Verified{false, 0, m.error()};
  if (!m->found) return Verified{};
  Quality = std::max(std::fabs(m->x - x), std::fabs(m->y - y));
  return Verified{true, *Quality, save()};
}

std::string Pointer::Stale() {
  if (pen().inUse) return "";
  if (!Span) return "not calibrated";
  int p = BoardPace ? BoardPace() : 0;
  if (p != 0) {
    if (Pace == 0) {
      Pace = p;
      (void)save();
    } else if (Pace != p) {
      return format("made under the board's move pacing %d, the board now uses %d", Pace, p);
    }
  }
  if (Quality && *Quality > kLearnWithin)
    return format("its check missed by %.1f%%", *Quality * 100);
  if (auto fa = frameAspect(); fa && Aspect && std::fabs(*fa - *Aspect) > kMaxAspectChange)
    return format("the screen's shape changed (%.3f, calibrated at %.3f)", *fa, *Aspect);
  if (double d = Drift(); d > kMaxDrift)
    return format("the learned correction drifted %.1f%%", d * 100);
  if (far_ >= kFarInARow) return "two aims in a row found the pointer far off";
  return "";
}

}  // namespace tapline::pointer
