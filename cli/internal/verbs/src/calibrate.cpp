// The calibrate request: measure the pointer afresh, check the result at one
// point, and keep the previous calibration when the check misses badly.

#include <cstdio>

#include "tapline/verbs/screen.h"
#include "tapline/verbs/verbs.h"

namespace tapline::verbs {

namespace {

// Where the fresh calibration is checked: the middle, a little below centre,
// away from the probe points near the home corner.
constexpr double kCheckX = 0.5, kCheckY = 0.62;
constexpr double kMaxCheckMiss = 0.06;
constexpr const char* kUnverified =
    "the check point was not found, so this calibration is unverified; taps with --aim check it";
constexpr const char* kPenNothingToDo =
    "the Android pen lands where it points: nothing to calibrate";

}  // namespace

Response calibrate(const base::Context& ctx, Env& env, Board& c) {
  if (auto st = videoState(ctx, c); !st.ok()) return Response::Fail(st.error().message());
  if (auto f = frame(ctx, c); !f.ok()) return Response::Fail(f.error().message());
  auto p = c.pointer(env.setup.Dir);
  if (p->Pen && p->Pen().inUse)
    return Response::Ok(base::Json{{"pen", true}, {"message", kPenNothingToDo}});

  std::optional<std::string> kept;
  if (p->Calibrated()) kept = p->marshal();
  auto start = video::SysClock::now();
  auto st = p->Calibrate(ctx);
  // The pointer moved either way: the next screenshot waits for the screen.
  c.noteAction();
  if (!st.ok()) return Response::Fail(whyNotFound(c, start, st.error()).message());

  base::Json data{{"span", {{"w", p->Span->W}, {"h", p->Span->H}}}};
  pointer::Verified v = p->Verify(ctx, kCheckX, kCheckY);
  c.noteAction();
  if (!v.err.ok() || !v.found) {
    data["warning"] = kUnverified;
  } else if (v.miss > kMaxCheckMiss) {
    p->Restore(kept);
    char text[256];
    std::snprintf(text, sizeof text,
                  "calibration rejected: its check point missed by %.1f%% (over %.0f%%), so the "
                  "previous calibration was kept; run tapline calibrate again",
                  v.miss * 100, kMaxCheckMiss * 100);
    return Response::Fail(text);
  } else {
    data["error"] = v.miss;
  }
  return Response::Ok(data);
}

}  // namespace tapline::verbs
