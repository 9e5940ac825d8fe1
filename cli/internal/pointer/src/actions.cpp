// What the agent does to the phone with the pointer: taps, long presses, drags
// and going Home. On an Android phone with an absolute pen the same actions are
// sent as pen positions.

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "tapline/pointer/pointer.h"
#include "tapline/pointer/vision.h"

namespace tapline::pointer {

using base::Error;
using base::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Timings that make the phone register input reliably.
constexpr auto kAfterTap = milliseconds(150);
constexpr auto kBeforeRelease = milliseconds(250);
// Frames sooner than this after an action do not show its effect yet.
constexpr auto kEffectDelay = milliseconds(300);
constexpr auto kChangeWindow = seconds(5);
constexpr auto kMenuWindow = seconds(12);
constexpr double kScreenChanged = 0.05;
constexpr int kGlide = 400;  // the board's third "abs" number

// A button left down would keep the phone's touch held: releases go out even
// when the request that pressed was cancelled.
const base::Context& releaseContext() {
  static const base::Context bg = base::Context::background();
  return bg;
}

std::string abs2(int x, int y) {
  return "abs " + std::to_string(x) + " " + std::to_string(y);
}

Status firstError(const Status& a, const Status& b) {
  return a.ok() ? b : a;
}

}  // namespace

Status Pointer::Tap(const base::Context& ctx, bool aimFlag, bool strict, int count, double x,
                    double y) {
  if (PenState p = pen(); p.inUse) return penTap(ctx, p.rotation, count, x, y);
  if (Status st = Point(ctx, aimFlag, x, y); !st.ok()) {
    // A missed aim still leaves the pointer at the calibrated position.
    if (!isAimNotFound(st.error()) || strict) return st;
  }
  for (int i = 0; i < std::max(count, 1); i++) TRY_STATUS(send(ctx, "click"));
  return Sleep(ctx, kAfterTap);
}

Status Pointer::LongPress(const base::Context& ctx, base::Duration hold, double x, double y) {
  if (PenState p = pen(); p.inUse) {
    TRY_STATUS(send(ctx, abs2(absX(p.rotation, x, y), absY(p.rotation, x, y))));
  } else {
    TRY_STATUS(Point(ctx, false, x, y));
  }
  Status pressed = send(ctx, "press");
  Status slept = pressed.ok() ? Sleep(ctx, hold) : pressed;
  Status released = send(releaseContext(), "release");
  return firstError(slept, released);
}

Status Pointer::Drag(const base::Context& ctx, const std::vector<Fraction>& points, bool hold) {
  if (points.empty()) return Error("drag: no points");
  if (PenState p = pen(); p.inUse) return penDrag(ctx, points, hold, p.rotation);
  TRY_STATUS(Point(ctx, false, points[0].first, points[0].second));
  Status st = send(ctx, "press");
  // Moves inside a drag must not re-home: the button is down.
  for (size_t i = 1; st.ok() && i < points.size(); i++)
    st = moveTo(ctx, dx(points[i].first), dy(points[i].second), false);
  if (st.ok() && hold) st = Sleep(ctx, kBeforeRelease);
  return firstError(st, send(releaseContext(), "release"));
}

Status Pointer::penTap(const base::Context& ctx, int rotation, int count, double x, double y) {
  Seen = false;
  Miss = 0;
  TRY_STATUS(send(ctx, abs2(absX(rotation, x, y), absY(rotation, x, y))));
  for (int i = 0; i < std::max(count, 1); i++) TRY_STATUS(send(ctx, "click"));
  return Sleep(ctx, kAfterTap);
}

Status Pointer::penDrag(const base::Context& ctx, const std::vector<Fraction>& points, bool hold,
                        int rotation) {
  auto [x0, y0] = points.at(0);
  TRY_STATUS(send(ctx, abs2(absX(rotation, x0, y0), absY(rotation, x0, y0))));
  Status st = send(ctx, "press");
  for (size_t i = 1; st.ok() && i < points.size(); i++) {
    auto [x, y] = points[i];
    st = send(ctx, abs2(absX(rotation, x, y), absY(rotation, x, y)) + " " + std::to_string(kGlide));
  }
  if (st.ok() && hold) st = Sleep(ctx, kBeforeRelease);
  return firstError(st, send(releaseContext(), "release"));
}

bool Pointer::changedSince(const base::Context& ctx, video::ImagePtr before, video::SysTime t) {
  if (!screen_) return false;
  auto deadline = t + kChangeWindow;
  auto checked = t + kEffectDelay;
  for (;;) {
    auto now = video::SysClock::now();
    if (now >= deadline || ctx.done()) return false;
    auto frame = screen_->Fresh(ctx, checked, deadline - now);
    if (!frame) return false;
    if (Changed(before.get(), frame.get(), kScreenChanged)) return true;
    checked = std::max(checked, video::SysClock::now());
  }
}

void Pointer::takeHomePicture() {
  if (!homePending_) return;
  homePending_ = false;
  if (screen_ && screen_->Live()) homePicture_ = screen_->Frame();
}

void Pointer::homeVerified() {
  homePicture_.reset();
  homePending_ = true;
}

// The phone shows what it showed after the last verified Home: nothing to do. On
// the Home Screen, Home changes nothing that could confirm it, so asking the phone
// costs every wait of GoHome and then the AssistiveTouch menu.
bool Pointer::onHomeScreen() {
  takeHomePicture();
  if (!homePicture_ || !screen_ || !screen_->Live()) return false;
  video::ImagePtr now = screen_->Frame();
  return now && !Changed(homePicture_.get(), now.get(), kScreenChanged);
}

Status Pointer::GoHome(const base::Context& ctx) {
  AlreadyHome = false;
  if (Android && Android()) return send(ctx, "key cmd+enter");
  bool shortcutBefore = std::exchange(homeShortcut_, false);
  if (!shortcutBefore && onHomeScreen()) {
    AlreadyHome = homeShortcut_ = true;
    return base::Ok();
  }
  const char* ways[] = {"homescreen", "key cmd+h"};
  for (int i = 0; i < 2; i++) {
    video::ImagePtr before = screen_ && screen_->Live() ? screen_->Frame() : nullptr;
    auto t = video::SysClock::now();
    Status st = send(ctx, ways[i]);
    if (!st.ok() && (st.error().is(base::ErrorKind::kAppBusy) ||
                     st.error().is(base::ErrorKind::kBoardBusy)))
      return st;
    if (!st.ok()) continue;
    // Without a picture the board's own Home command is taken at its word.
    if (!before && i == 0) return base::Ok();
    if (before && changedSince(ctx, before, t)) {
      homeVerified();
      return base::Ok();
    }
  }
  TRY_STATUS(assistiveHome(ctx));
  homeVerified();
  return base::Ok();
}

Status Pointer::assistiveHome(const base::Context& ctx) {
  if (!screen_ || !screen_->Live() || !screen_->Frame()) return Error(kHomeNeedsMirror);
  if (!Calibrated()) TRY_STATUS(Calibrate(ctx));
  video::ImagePtr shown = screen_->Frame();
  Found home = FindAssistiveHome(shown.get());
  if (!home.found) {
    Found button = FindAssistiveButton(shown.get());
    if (!button.found) return Error(kNoAssistiveButton);
    TRY_STATUS(Tap(ctx, false, false, 1, button.x, button.y));
    auto tapped = video::SysClock::now();
    auto deadline = tapped + kMenuWindow;
    auto checked = tapped + kEffectDelay;
    while (!home.found) {
      auto now = video::SysClock::now();
      if (now >= deadline || ctx.done()) break;
      shown = screen_->Fresh(ctx, checked, deadline - now);
      if (!shown) break;
      home = FindAssistiveHome(shown.get());
      checked = std::max(checked, video::SysClock::now());
    }
    if (!home.found) return Error(kNoHomeItem);
  }
  TRY_STATUS(Tap(ctx, false, false, 1, home.x, home.y));
  if (!changedSince(ctx, shown, video::SysClock::now())) return Error(kHomeDidNotCome);
  return base::Ok();
}

}  // namespace tapline::pointer
