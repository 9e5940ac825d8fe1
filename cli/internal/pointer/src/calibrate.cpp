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
// must land within: a sighting is itself off by up to a few pixels (the blob's
// outline), and a miss left uncorrected adds to that. A correction is one small move, so it costs no time.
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

// A sighting's blob must be at least this share of the expected nudge wider than
// tall, and at most this many times it: a pointer seen at both places is one
// nudge wider than tall, a pointer seen at one place alone about as wide as tall.
constexpr double kMinNudgeSeen = 0.4, kMaxNudgeSeen = 2.5;
// Whatever the span, a nudge narrower than this share of the width is outline noise.
constexpr double kMinNudgeWidth = 0.004;

bool sawTheNudge(const Sighting& s, double expected) {
  return s.nudge >= std::max(kMinNudgeSeen * expected, kMinNudgeWidth) &&
         (expected <= 0 || s.nudge <= kMaxNudgeSeen * expected);
}

// LocateBack puts the pointer half the nominal shift back from the blob's centre;
// the blob's own width tells how far the nudge of d units really went (with
// pointer acceleration its short reports travel less than the span says).
Sighting sightingOf(const Found& f, double shift, int d) {
  if (!f.found) return Sighting{};
  double centre = f.x + shift / 2;
  double went = d < 0 ? -f.moved : f.moved;
  return Sighting{true, centre - went / 2, f.y, f.moved, false};
}

// The board sends a move as reports of at most ten units, evenly split: the
// units in each report of a move of d units.
double reportSize(int d) {
  int n = std::abs(d);
  int reports = std::max((n + 9) / 10, 1);
  return static_cast<double>(n) / reports;
}

// The gains of short reports a phone can plausibly have against long ones.
constexpr double kMinGain = 0.2, kMaxGain = 1.5;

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
    // A sighting that had to be taken again came after a picture that lagged
    // the move: good enough to correct by, not to teach the model.
    if (!m.retaken) {
      learn('x', Fix('x', tx), m.x);
      learn('y', Fix('y', ty), m.y);
      (void)save();
    }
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
  // Near the right edge the nudge goes left so that the pointer stays visible.
  int d = tx >= 0.9 ? -kNudge : kNudge;
  video::ImagePtr after;
  TRY(Sighting s, nudgeAndLook(ctx, before, tx, ty, d, after));
  if (!s.found || sawTheNudge(s, expectedNudge(d))) return s;
  // The picture taken as "before" was captured after the move went out but
  // before the phone showed it: the blob is the nudged pointer alone, half a
  // nudge off. Look again from a picture that shows the pointer back in place.
  Log(format(
      "aim (%.3f, %.3f): the picture before the nudge was older than the move; looking again", tx,
      ty));
  before = pictureAfterTheMoveBack(ctx, after, tx, ty, milliseconds(1200));
  if (!before) return Sighting{};
  TRY(s, nudgeAndLook(ctx, before, tx, ty, d, after));
  if (!s.found || !sawTheNudge(s, expectedNudge(d))) return Sighting{};
  s.retaken = true;
  return s;
}

base::Result<Sighting> Pointer::nudgeAndLook(const base::Context& ctx,
                                             const video::ImagePtr& before, double tx, double ty,
                                             int d, video::ImagePtr& after) {
  auto t = video::SysClock::now();
  TRY_STATUS(send(ctx, move(d, 0)));
  // As long as the probe waits: on a busy machine the mirrored picture of the
  // nudge can take longer than a second, and without it the tap goes unchecked.
  after = screen_->Fresh(ctx, t, seconds(3));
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
  return sightingOf(f, shift, d);
}

video::ImagePtr Pointer::pictureAfterTheMoveBack(const base::Context& ctx,
                                                 const video::ImagePtr& nudged, double tx,
                                                 double ty, base::Duration limit) {
  auto end = base::Clock::now() + limit;
  auto wentBack = [&](const video::ImagePtr& p) {
    return p && LocateBack(nudged.get(), p.get(), nullptr, tx, ty, 0, 0.12, 0.08).found;
  };
  video::ImagePtr p = currentFrame(ctx, limit);
  while (p && !wentBack(p)) {
    auto rest = end - base::Clock::now();
    if (rest <= base::Duration::zero()) return nullptr;
    p = screen_->Fresh(ctx, video::SysClock::now(), rest);
  }
  return p;
}

double Pointer::expectedNudge(int d) const {
  return std::abs(d) * ratio(reportSize(d)) / Span->W;
}

std::vector<double> Pointer::unitsTravelled(const std::vector<Stop>& stops) const {
  std::vector<double> went;
  int at = 0;
  double sum = 0;
  for (const Stop& s : stops) {
    int leg = s.units - at;
    sum += leg * ratio(reportSize(leg));
    at = s.units;
    went.push_back(sum);
  }
  return went;
}

void Pointer::learnNudgeGain(const std::vector<Stop>& stops) {
  if (stops.empty() || !Span) return;
  double went = 0;
  for (const Stop& s : stops) went += s.nudge;
  went /= static_cast<double>(stops.size());
  double r = went / (static_cast<double>(kNudge) / Span->W);
  // Outside these the sightings, not the phone, are off: keep what was known.
  if (r < kMinGain || r > kMaxGain) return;
  Gain = {{reportSize(kNudge), r}};
}

video::ImagePtr Pointer::currentFrame(const base::Context& ctx, base::Duration limit) {
  video::ImagePtr latest = screen_->Frame();
  if (movedAt_ == video::SysTime{}) return latest;
  return screen_->Fresh(ctx, movedAt_, limit);
}

base::Result<Sighting> Pointer::findPointer(const base::Context& ctx) {
  // The picture of the move first (mirroring lags), then a quiet screen: the
  // pointer may glide on after the last report.
  if (!currentFrame(ctx, seconds(3))) return Sighting{};
  screen_->Settled(ctx, milliseconds(400), milliseconds(100), seconds(3));
  video::ImagePtr before = screen_->Frame();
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
  Sighting s = sightingOf(f, kFindShift, kNudge);
  // Without a span there is no nudge to expect, but a blob no wider than tall is
  // a picture older than the move: the pointer at one place only.
  if (s.found && !sawTheNudge(s, 0)) {
    Log("calibration: the picture before the nudge was older than the move");
    return Sighting{};
  }
  s.found = s.found && s.x > kEdge && s.x < 1 - kEdge && s.y > kEdge && s.y < 1 - kEdge;
  return s;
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
    found.push_back(Stop{units, s.x, s.y, s.nudge});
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
  double du = pts[1].units - pts[0].units;
  int w = roundEven(du / (pts[1].x - pts[0].x));
  int h = roundEven(du / (pts[1].y - pts[0].y));
  if (w < kMinSpan || w > kMaxSpan || h < kMinSpan || h > kMaxSpan)
    return Error(kCalibrationNotFound, base::ErrorKind::kPointerNotFound);

  Span = Size{w, h};
  learnNudgeGain(pts);
  // The span comes from the legs between stops, all whole reports of ten units;
  // the leg from home to the first stop may go in shorter reports, which the
  // phone takes less far: its units count at their gain.
  std::vector<double> went = unitsTravelled(pts);
  Origin = {pts[0].x - went[0] / w, pts[0].y - went[0] / h};
  // Home always reaches the corner; an origin far from it is a bad sighting.
  if (std::fabs(Origin[0]) > kMaxOrigin || std::fabs(Origin[1]) > kMaxOrigin) Origin = {0, 0};
  Aspect = frameAspect().value_or(kDefaultAspect);
  Pace = BoardPace ? BoardPace() : 0;
  Quality.reset();
  far_ = 0;
  seen_.clear();
  for (size_t i = 0; i < pts.size(); i++) {
    learn('x', went[i] / w + Origin[0], pts[i].x);
    learn('y', went[i] / h + Origin[1], pts[i].y);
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
