// Phone actions: the io request (tap, long press, swipe, text, keys, Home), the
// screen size its coordinates are read against, and the reply that says what was
// checked.

#include <cstdio>

#include "base/strings.h"
#include "tapline/daemon/log.h"
#include "tapline/verbs/screen.h"
#include "tapline/verbs/verbs.h"
#include "tapline/pointer/typeable.h"
#include "tapline/video/image.h"

namespace tapline::verbs {

using base::Error;
using base::OrderedJson;
using base::Status;

namespace {

// The board types at most this much in one go; the typeable text is ASCII, one
// byte per character.
constexpr size_t kTypeChunk = 160;
constexpr auto kDefaultLongPress = std::chrono::seconds(1);

constexpr const char* kAlreadyHome =
    "button done: already on the Home Screen (it looks as it did after the last Home; nothing "
    "was sent)";
constexpr const char* kAimWarning = "pointer not found, tapped at the calibrated position";
constexpr const char* kPinyinNote =
    "needs the iPhone's Chinese (pinyin) keyboard; if letters appear, tap the globe key and type "
    "again";

bool isPointerVerb(std::string_view v) {
  return v == "tap" || v == "longpress" || v == "swipe";
}

size_t coordinatesNeeded(std::string_view verb) {
  return verb == "swipe" ? 4 : 2;
}


// Brings the model up to date before a pointer action: calibrates when it
// cannot be relied on and the screen can be seen; carries on with an old model
// when the screen cannot.
Status readyPointer(const base::Context& ctx, Board& c, pointer::Pointer& p) {
  std::string reason = p.Stale();
  if (reason.empty()) return base::Ok();
  Status video = videoState(ctx, c);
  if (video.ok()) {
    if (p.Log) p.Log("pointer: calibrating: " + reason);
    auto start = video::SysClock::now();
    if (Status st = p.Calibrate(ctx); !st.ok()) return whyNotFound(c, start, st.error());
    return base::Ok();
  }
  if (!p.Calibrated())
    return Error("pointer not calibrated, and the screen is not visible (" +
                 video.error().message() + "); then run tapline calibrate");
  return base::Ok();
}

// Coordinates come in the pixels of a screenshot of the current frame, scaled as
// the request's scale and max_size would scale it.
pointer::Fraction toFraction(const pointer::Size& screen, const Request& req, size_t i) {
  auto [w, h] = shotSize(screen.W, screen.H, req);
  return {req.pts[i] / w, req.pts[i + 1] / h};
}

Status pointerAction(const base::Context& ctx, Board& c, pointer::Pointer& p, const Request& req) {
  auto size = c.size();
  if (!size.ok()) return size.error();
  TRY_STATUS(readyPointer(ctx, c, p));
  if (req.cmd == "tap") {
    auto [x, y] = toFraction(*size, req, 0);
    int count = static_cast<int>(std::clamp<long long>(req.count, 1, 100));
    return p.Tap(ctx, req.aim, req.strict, count, x, y);
  }
  if (req.cmd == "swipe") {
    return p.Drag(ctx, {toFraction(*size, req, 0), toFraction(*size, req, 2)}, true);
  }
  auto [x, y] = toFraction(*size, req, 0);
  base::Duration hold = req.ms > 0 ? base::Duration(std::chrono::milliseconds(req.ms))
                                   : base::Duration(kDefaultLongPress);
  return p.LongPress(ctx, hold, x, y);
}

// Types the typeable form of the text in chunks the board takes, telling
// progress after each; what was typed.
base::Result<std::string> typeText(const base::Context& ctx, pointer::Pointer& p,
                                   const std::string& text, const ProgressHook& progress) {
  std::string t = pointer::Typeable(text);
  for (size_t at = 0; at < t.size(); at += kTypeChunk) {
    std::string_view chunk = std::string_view(t).substr(at, kTypeChunk);
    auto typed = p.Type(ctx, chunk);
    if (!typed.ok()) return typed.error();
    if (progress)
      progress(daemon::Progress{.done = static_cast<long long>(at + chunk.size()),
                                .total = static_cast<long long>(t.size())});
  }
  if (t.empty()) return Error(pointer::kNothingTypeable);
  return t;
}

Status goHome(const base::Context& ctx, pointer::Pointer& p, const std::string& button) {
  if (base::toLower(button) != "home")
    return Error("button " + button + " not supported on Tapline (only HOME)");
  return p.GoHome(ctx);
}

OrderedJson replyData(const Request& req, const pointer::Pointer& p, bool pen,
                      const std::string& typed) {
  OrderedJson data;
  data["message"] = req.cmd + " done";
  if (pen && isPointerVerb(req.cmd)) {
    data["message"] = req.cmd + " done (Android pen: it lands where it points)";
    data["pen"] = true;
  } else if (req.cmd == "tap" && req.aim && p.Seen) {
    data["verified"] = true;
    data["miss"] = p.Miss;
  } else if (req.cmd == "tap" && req.aim) {
    data["message"] =
        "tap done (not verified: pointer not found, tapped at the calibrated position)";
    data["verified"] = false;
    data["warning"] = kAimWarning;
  } else if (isPointerVerb(req.cmd)) {
    data["message"] = req.cmd +
                      " done (not verified: nothing checked where it landed; take a screenshot, or "
                      "tap with --aim)";
    data["verified"] = false;
  }
  if (req.cmd == "button" && p.AlreadyHome) {
    data["message"] = kAlreadyHome;
    data["already_home"] = true;
  }
  if (req.cmd == "text" && pointer::HasHan(req.text)) {
    data["typed_as"] = typed;
    data["note"] = kPinyinNote;
  }
  return data;
}

}  // namespace

Status checkIoRequest(const Request& req) {
  if (!isPointerVerb(req.cmd)) return base::Ok();
  size_t need = coordinatesNeeded(req.cmd);
  if (req.pts.size() < need) {
    return Error(req.cmd + " needs " + std::to_string(need) + " coordinates (" +
                 (need == 4 ? "x1, y1, x2, y2" : "x, y") + "), got " +
                 std::to_string(req.pts.size()));
  }
  return base::Ok();
}


Response io(const base::Context& ctx, Env& env, Board& c, const Request& req) {
  auto p = c.pointer(env.setup.Dir);
  std::string typed;
  Status st = checkIoRequest(req);
  if (!st.ok()) {
    // Nothing was sent; Do normally catches this before the board is opened.
  } else if (isPointerVerb(req.cmd)) {
    st = pointerAction(ctx, c, *p, req);
  } else if (req.cmd == "text") {
    auto t = typeText(ctx, *p, req.text, env.progress);
    if (t.ok())
      typed = *t;
    else
      st = t.error();
  } else if (req.cmd == "keys") {
    st = c.device()->Send(ctx, "key " + base::toLower(req.text));
  } else {
    st = goHome(ctx, *p, req.text);
  }

  // Whatever happened, the phone may have changed: the next screenshot waits
  // for it; the history records the outcome, failures included.
  c.noteAction();
  env.history.recordAction(c, st.ok() ? nullptr : &st.error(), req);
  if (env.onAction) env.onAction(c, req, st);

  if (!st.ok()) return Response::Fail(st.error().message());
  bool pen = p->Pen && p->Pen().inUse;
  return Response::Ok(replyData(req, *p, pen, typed));
}

}  // namespace tapline::verbs
