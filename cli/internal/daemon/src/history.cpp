// The daemon's side of the action history: every screenshot and every phone
// action becomes a record of the current run.
#include <algorithm>
#include <cmath>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/daemon/log.h"
#include "tapline/daemon/server.h"

namespace tapline::daemon {

using base::Json;

// The cap takes effect only when it is tighter than the scale, and a maxSize of 0 or less means no
// cap. For 1170 by 2532 with scale 0.5 and maxSize 1000, the scaled longest side would be 1266, so
// the scale becomes 1000 / 2532, about 0.395, and the result is 462 by 1000.
std::pair<int, int> shotSize(int w, int h, double scale, long long maxSize) {
  // Written as a negation so that NaN, which fails both comparisons, also falls back to 1.
  if (!(scale > 0 && scale <= 1)) scale = 1;
  int longest = std::max(w, h);
  if (maxSize > 0 && static_cast<double>(maxSize) < scale * longest)
    scale = static_cast<double>(maxSize) / longest;
  if (scale >= 1) return {w, h};
  // Rounds to the nearest pixel, but never below 1, so a very thin image keeps both sides.
  return {std::max(1, static_cast<int>(std::floor(w * scale + 0.5))),
          std::max(1, static_cast<int>(std::floor(h * scale + 0.5)))};
}

// Keys, text and buttons need no screen size and are recorded even when it is unknown. A pointer
// action without a size or enough points gives nullopt, as does any other verb.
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
  // Positions are kept as fractions of the screen: x = 100 on a width of 400 becomes 0.25. The
  // check above rules out a division by zero.
  auto fx = [&](size_t i) { return req.pts[i] / w; };
  auto fy = [&](size_t i) { return req.pts[i] / h; };
  if (verb == "tap") return Json{{"action", "tap"}, {"x", fx(0)}, {"y", fy(1)}};
  if (verb == "longpress")
    return Json{{"action", "longpress"}, {"x", fx(0)}, {"y", fy(1)}, {"ms", req.ms}};
  return Json{{"action", "swipe"}, {"x1", fx(0)}, {"y1", fy(1)}, {"x2", fx(2)}, {"y2", fy(3)}};
}

// Creates the recorder on first use. The lock ends on return, so it covers the creation but not
// the Write calls made through the reference.
history::Recorder& Server::recorder() {
  std::lock_guard lk(mu_);
  if (!hist_) {
    hist_ = std::make_unique<history::Recorder>();
    hist_->Dir = base::joinPath(Dir, history::kRunsFolder);
  }
  return *hist_;
}

void Server::recordShot(const video::Image& frame, int width, int height) {
  auto thumb = history::Thumb(frame, 0);
  if (!thumb.ok()) {
    logLine("history: " + thumb.error().message());
    return;
  }
  auto st = recorder().Write(
      "llm", Json{{"role", "screenshot"}, {"width", width}, {"height", height}}, *thumb);
  if (!st.ok()) logLine("history: " + st.error().message());
}

// The screen size the request's pixels refer to: the latest frame, else the
// board's own numbers, shrunk the way the request's screenshot was.
static std::pair<int, int> requestScreen(Conn& c, const Request& req) {
  int w = 0, h = 0;
  if (auto img = c.frames().Frame()) {
    w = img->width;
    h = img->height;
  } else {
    auto status = c.Status().first;
    auto num = [&](const char* key) {
      auto it = status.find(key);
      return it != status.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    if (num("w") > 0 && num("h") > 0) {
      w = static_cast<int>(num("w"));
      h = static_cast<int>(num("h"));
    }
  }
  // A size of 0 by 0 makes stepFields drop pointer actions, while keys and text are still
  // recorded.
  if (w <= 0 || h <= 0) return {0, 0};
  return shotSize(w, h, req.scale, req.max_size);
}

// A non-null err is added to the record, so failed actions are kept as well.
void Server::recordAction(Conn& c, const base::Error* err, const Request& req) {
  auto [w, h] = requestScreen(c, req);
  auto fields = stepFields(req, w, h);
  if (!fields) return;
  if (err) (*fields)["error"] = err->message();
  auto st = recorder().Write("step", *fields);
  if (!st.ok()) logLine("history: " + st.error().message());
}

}  // namespace tapline::daemon
