// The daemon's side of the action history: every screenshot and every phone
// action becomes a record of the current run.
#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/daemon/log.h"
#include "tapline/verbs/verbs.h"

namespace tapline::verbs {

using daemon::logLine;

using base::Json;

std::pair<int, int> shotSize(int w, int h, const Request& req) {
  // Sizes beyond int are "no limit" for the encoder as well.
  int maxSize = static_cast<int>(std::clamp<long long>(req.max_size, 0, 1 << 30));
  return video::ScaledSize(w, h, maxSize, req.scale);
}

std::optional<Json> stepFields(const Request& req, int w, int h) {
  const std::string& verb = req.cmd;
  if (verb == "keys") return Json{{"action", "key"}, {"combo", base::toLower(req.text)}};
  if (verb == "text") return Json{{"action", "type"}, {"text", req.text}};
  if (verb == "button") {
    if (base::toLower(req.text) == "home") return Json{{"action", "home"}};
    return Json{{"action", "button"}, {"button", req.text}};
  }
  size_t need = verb == "swipe" ? 4 : 2;
  if (verb != "tap" && verb != "longpress" && verb != "swipe") return std::nullopt;
  if (w <= 0 || h <= 0 || req.pts.size() < need) return std::nullopt;
  // The pointer never goes past the screen's edges: a point outside is done at
  // the nearest edge, and that is the point recorded.
  auto fx = [&](size_t i) { return std::clamp(req.pts[i] / w, 0.0, 1.0); };
  auto fy = [&](size_t i) { return std::clamp(req.pts[i] / h, 0.0, 1.0); };
  if (verb == "tap") return Json{{"action", "tap"}, {"x", fx(0)}, {"y", fy(1)}};
  if (verb == "longpress")
    return Json{{"action", "longpress"}, {"x", fx(0)}, {"y", fy(1)}, {"ms", req.ms}};
  return Json{{"action", "swipe"}, {"x1", fx(0)}, {"y1", fy(1)}, {"x2", fx(2)}, {"y2", fy(3)}};
}

history::Recorder& History::recorder() {
  std::lock_guard lk(mu_);
  if (!rec_) {
    rec_ = std::make_unique<history::Recorder>();
    rec_->Dir = base::joinPath(home_, history::kRunsFolder);
  }
  return *rec_;
}

void History::recordShot(const video::Image& frame, int width, int height) {
  auto thumb = history::Thumb(frame, 0);
  if (!thumb.ok()) {
    logLine("history: " + thumb.error().message());
    return;
  }
  auto st = recorder().Write(
      "llm", Json{{"role", "screenshot"}, {"width", width}, {"height", height}}, *thumb);
  if (!st.ok()) logLine("history: " + st.error().message());
}

// The screen size the request's pixels refer to: the connection's screen, shrunk
// the way the request's screenshot was.
static std::pair<int, int> requestScreen(Board& c, const Request& req) {
  auto size = c.size();
  if (!size.ok()) return {0, 0};
  return shotSize(size->W, size->H, req);
}

void History::recordAction(Board& c, const base::Error* err, const Request& req) {
  auto [w, h] = requestScreen(c, req);
  auto fields = stepFields(req, w, h);
  if (!fields) return;
  if (err) (*fields)["error"] = err->message();
  auto st = recorder().Write("step", *fields);
  if (!st.ok()) logLine("history: " + st.error().message());
}

}  // namespace tapline::verbs
