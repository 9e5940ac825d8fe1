/*
 * Turns screen fractions into the board's move units, drives the pointer with them and keeps the
 * calibration as JSON. Point converts its target through dx and dy, which apply the learned
 * correction, Origin and Span; moveTo takes the distance from pos_, going home first when that is
 * unknown, and travel stretches it for short steps before moveXY sends each axis. Commands go out
 * through send, which forgets pos_ on failure and stamps the time of a move for the code that
 * waits for pictures. load and marshal translate the same state from and to the file, and
 * TakeOver, Adopt and Restore decide which file holds it.
 */
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "round.h"
#include "tapline/pointer/pointer.h"

namespace tapline::pointer {

using base::Error;
using base::Json;
using base::Status;

bool isAimNotFound(const Error& e) {
  return e.is(base::ErrorKind::kAimNotFound);
}

// The phone's name becomes part of a file name, so characters other than ASCII letters and digits
// turn into dashes: "a:1" gives "a-1".
std::string calibrationFile(const std::string& home, const std::string& boardID,
                            const std::string& phone) {
  std::string name = "calibration-" + boardID;
  if (!phone.empty()) {
    name += "-";
    for (char ch : phone) {
      bool keep = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
      name += keep ? ch : '-';
    }
  }
  return base::joinPath(home, name + ".json");
}

Pointer::Pointer(std::shared_ptr<Device> dev, std::shared_ptr<Screen> screen, std::string file)
    : dev_(std::move(dev)), screen_(std::move(screen)), file_(std::move(file)) {
  Log = [](const std::string&) {};
  Sleep = [](const base::Context& ctx, base::Duration d) -> Status {
    if (!ctx.sleep(d)) return *ctx.err();
    return base::Ok();
  };
}

std::shared_ptr<Pointer> Pointer::New(std::shared_ptr<Device> dev, std::shared_ptr<Screen> screen,
                                      std::string file) {
  std::shared_ptr<Pointer> p(new Pointer(std::move(dev), std::move(screen), std::move(file)));
  if (!p->file_.empty()) {
    // A file that is missing or rejected leaves the new pointer uncalibrated; that is no error
    // here.
    if (auto bytes = base::readFile(p->file_); bytes.ok()) (void)p->load(*bytes);
  }
  return p;
}

PenState Pointer::pen() const {
  return Pen ? Pen() : PenState{};
}

bool Pointer::Calibrated() {
  // Pen positions are absolute and need no span, so a pen in use counts as calibrated even with
  // Span empty.
  return pen().inUse || Span.has_value();
}

// --- the learned correction ---

double Pointer::Fix(char axis, double t) const {
  // Fits observed = slope * commanded + intercept by least squares and inverts it, to find what to
  // command so that the pointer lands on t. With pairs (0.2, 0.22) and (0.8, 0.82) the slope is 1
  // and the intercept 0.02, so a target of 0.5 is commanded as 0.48. Fewer than two pairs leave t
  // as it is.
  auto it = seen_.find(axis);
  if (it == seen_.end() || it->second.size() < 2) return t;
  const auto& pairs = it->second;
  double n = static_cast<double>(pairs.size());
  double mc = 0, mo = 0;
  for (auto [c, o] : pairs) {
    mc += c;
    mo += o;
  }
  mc /= n;
  mo /= n;
  double sxx = 0, sxy = 0;
  for (auto [c, o] : pairs) {
    sxx += (c - mc) * (c - mc);
    sxy += (c - mc) * (o - mo);
  }
  // Pairs commanded at nearly the same place cannot give a slope: two that are 0.01 apart have sxx
  // 0.00005. Slope 1 then keeps just the offset.
  double slope = sxx > 0.0001 ? sxy / sxx : 1;
  // A fit this far from 1 says more about noise than about the phone.
  if (slope <= 0.85 || slope >= 1.15) slope = 1;
  double intercept = mo - slope * mc;
  // An offset of a tenth of the screen or more is not believed, and the target goes out
  // uncorrected.
  if (std::fabs(intercept) < 0.1) return (t - intercept) / slope;
  return t;
}

// The largest correction Fix makes at 0.2 and 0.8 on either axis. A constant offset of 0.02 gives
// 0.02, above the limit at which Stale reports drift.
double Pointer::Drift() const {
  double worst = 0;
  for (char axis : {'x', 'y'})
    for (double v : {0.2, 0.8}) worst = std::max(worst, std::fabs(Fix(axis, v) - v));
  return worst;
}

void Pointer::learn(char axis, double commanded, double observed) {
  // The commanded value must be the one after Fix, as aim passes it; raw targets would mix the
  // correction into the fit meant to find it. The oldest pairs drop out first.
  auto& pairs = seen_[axis];
  pairs.emplace_back(commanded, observed);
  if (pairs.size() > kMaxSeen) pairs.erase(pairs.begin(), pairs.end() - kMaxSeen);
}

// --- from fractions to units ---

int Pointer::dx(double x) const {
  int w = Span ? Span->W : 0;
  // Clamping after Fix keeps a correction from aiming off the screen. With a span of 1000, an
  // origin of 0.02 and nothing learned, 0.5 becomes 480 units from home.
  return roundEven((std::clamp(Fix('x', x), 0.0, 1.0) - Origin[0]) * w);
}

int Pointer::dy(double y) const {
  int h = Span ? Span->H : 0;
  return roundEven((std::clamp(Fix('y', y), 0.0, 1.0) - Origin[1]) * h);
}

// --- moving ---

Status Pointer::send(const base::Context& ctx, const std::string& command) {
  // The Home Screen's picture is the last frame before whatever comes after Home.
  takeHomePicture();
  // Any command ends the state in which GoHome answered without asking the phone. Two GoHome calls
  // with nothing sent between them therefore make the second one really ask.
  homeShortcut_ = false;
  // Taken before sending: the phone may draw (and stamp) the moved pointer
  // before the board's answer is back.
  auto sentAt = video::SysClock::now();
  Status st = dev_->Send(ctx, command);
  // A failed command may still have moved the pointer, so the position is unknown and the next
  // moveTo starts from home.
  if (!st.ok()) pos_.reset();
  if (st.ok() && (base::startsWith(command, "move ") || command == "home")) movedAt_ = sentAt;
  return st;
}

Status Pointer::moveXY(const base::Context& ctx, int mx, int my) {
  if (mx != 0) TRY_STATUS(send(ctx, "move " + std::to_string(mx) + " 0"));
  if (my != 0) TRY_STATUS(send(ctx, "move 0 " + std::to_string(my)));
  return base::Ok();
}

// Interpolates linearly between the points in Gain and a fixed one, steps of 10 at ratio 1. With a
// gain of 0.7 at 6, a step of 8 gives 0.85, steps below 6 give 0.7 and steps above 10 give 1.
double Pointer::ratio(double s) const {
  std::vector<std::pair<double, double>> table{{10, 1}};
  table.insert(table.end(), Gain.begin(), Gain.end());
  // The sort is stable so that the fixed point stays ahead of a loaded one also at 10, which keeps
  // ratio(10) at 1.
  std::stable_sort(table.begin(), table.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (s <= table[0].first) return table[0].second;
  for (size_t i = 1; i < table.size(); i++) {
    auto [s1, r1] = table[i];
    if (s1 < s) continue;
    auto [s0, r0] = table[i - 1];  // s0 < s <= s1, so s1 > s0
    return r0 + (r1 - r0) * (s - s0) / (s1 - s0);
  }
  return 1;
}

std::pair<int, int> Pointer::paced(int mx, int my) const {
  double h = std::hypot(static_cast<double>(mx), static_cast<double>(my));
  // A zero distance must leave here, because the result below divides by h.
  if (h == 0 || Gain.empty()) return {mx, my};
  // The phone multiplies each step by its ratio; find the distance k whose
  // accelerated length is h, with k split into steps of at most 10 units.
  double k = h;
  // The step size depends on k and k on the ratio of that step, so the two are refined in turn.
  // With a gain of 0.7 at 6, a distance of 4 settles at 5.71 and is sent as 6 units.
  for (int i = 0; i < 4; i++) {
    double step = k / std::max(std::ceil(k / 10), 1.0);
    k = h / ratio(step);
  }
  return {roundAway(k / h * mx), roundAway(k / h * my)};
}

Status Pointer::travel(const base::Context& ctx, int mx, int my) {
  // Each axis is paced alone since moveXY sends them as separate moves; the diagonal length would
  // pick the ratio of a step that is not sent.
  return moveXY(ctx, paced(mx, 0).first, paced(0, my).second);
}

// x and y are units from home, before pacing. mayRehome governs just the periodic homing: an
// unknown position goes home in either case.
Status Pointer::moveTo(const base::Context& ctx, int x, int y, bool mayRehome) {
  int links = dev_->Links();
  if (links != link_) {
    // A reconnected board may still hold a button and has lost the position.
    pos_.reset();
    TRY_STATUS(send(ctx, "release"));
    link_ = links;
  }
  if (!pos_ || (mayRehome && moves_ >= kMovesBeforeRehome)) {
    TRY_STATUS(send(ctx, "home"));
    pos_ = std::pair{0, 0};
    moves_ = 0;
  }
  auto from = *pos_;
  // Left empty until both legs are out, so that a failure between them cannot leave a stale
  // position behind.
  pos_.reset();
  TRY_STATUS(travel(ctx, x - from.first, y - from.second));
  pos_ = std::pair{x, y};
  moves_++;
  return base::Ok();
}

Status Pointer::Point(const base::Context& ctx, bool aimFlag, double x, double y) {
  if (!Calibrated()) return Error(kNotCalibrated);
  TRY_STATUS(moveTo(ctx, dx(x), dy(y), true));
  // Without a screen a requested aim is skipped and the uncorrected move counts as success.
  if (aimFlag && screen_) return aim(ctx, x, y);
  return base::Ok();
}

// --- saved state ---

void Pointer::reset() {
  // Phone and file_ stay, so a later save still goes to the same file.
  Span.reset();
  Quality.reset();
  Aspect.reset();
  Pace = 0;
  Origin = {0, 0};
  Gain.clear();
  far_ = 0;
  seen_.clear();
  pos_.reset();
}

std::string Pointer::marshal() const {
  base::OrderedJson j;
  // A model without a span is written with zeros, which load refuses.
  j["w"] = Span ? Span->W : 0;
  j["h"] = Span ? Span->H : 0;
  if (!seen_.empty()) {
    base::OrderedJson seen = base::OrderedJson::object();
    for (const auto& [axis, pairs] : seen_) {
      base::OrderedJson list = base::OrderedJson::array();
      for (auto [c, o] : pairs) list.push_back({c, o});
      seen[std::string(1, axis)] = list;
    }
    j["seen"] = seen;
  }
  if (Quality) j["quality"] = *Quality;
  if (Aspect) j["aspect"] = *Aspect;
  j["moves"] = "axis";
  j["v"] = kFormatVersion;
  if (Pace != 0) j["pace"] = Pace;
  j["ox"] = Origin[0];
  j["oy"] = Origin[1];
  if (!Gain.empty()) {
    base::OrderedJson gain = base::OrderedJson::array();
    for (auto [s, r] : Gain) gain.push_back({s, r});
    j["gain"] = gain;
  }
  if (!Phone.empty()) j["src"] = Phone;
  return j.dump();
}

namespace {

// A whole number held in a JSON number (3 and 3.0 alike).
std::optional<long long> wholeNumber(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound keeps the cast within range; 3.5 is refused by the comparison with its truncated
    // value.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
      return static_cast<long long>(d);
  }
  return std::nullopt;
}

bool twoNumbers(const Json& v) {
  return v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number();
}

// A key that is present must hold a value of its type; null counts as absent.
bool typed(const Json& j, const char* key, bool (Json::*is)() const noexcept) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() || ((*it).*is)();
}

}  // namespace

// Every check that can refuse the file comes before reset, so a refused file leaves the current
// model untouched.
bool Pointer::load(std::string_view bytes) {
  auto parsed = base::parseJson(bytes);
  if (!parsed || !parsed->is_object()) return false;
  const Json& j = *parsed;
  auto num = [&](const char* key) -> std::optional<double> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto whole = [&](const char* key) -> std::optional<long long> {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    return wholeNumber(*it);
  };
  auto w = whole("w"), h = whole("h");
  if (!w || !h || *w < 1 || *h < 1 || *w > INT32_MAX || *h > INT32_MAX) return false;
  auto moves = j.find("moves");
  bool axisKind = moves != j.end() && moves->is_string() && *moves == "axis";
  auto v = j.find("v");
  bool hasVersion = v != j.end() && !v->is_null();
  if (!axisKind && !hasVersion) return false;
  // Values of the wrong type make the file foreign as a whole.
  for (const char* key : {"quality", "aspect", "ox", "oy", "pace", "v"})
    if (!typed(j, key, &Json::is_number)) return false;
  if (!typed(j, "gain", &Json::is_array) || !typed(j, "seen", &Json::is_object)) return false;
  if (j.contains("pace") && !j["pace"].is_null() && !whole("pace")) return false;

  reset();
  Span = Size{static_cast<int>(*w), static_cast<int>(*h)};
  Quality = num("quality");
  Aspect = num("aspect");
  if (auto p = whole("pace")) Pace = static_cast<int>(*p);
  Origin = {num("ox").value_or(0), num("oy").value_or(0)};
  if (auto g = j.find("gain"); g != j.end() && g->is_array()) {
    for (const auto& e : *g) {
      // A ratio of zero or less would blow the distance up to infinity.
      if (twoNumbers(e) && e[1].get<double>() > 0)
        Gain.emplace_back(e[0].get<double>(), e[1].get<double>());
    }
  }
  // Learned pairs from another format version are dropped, while span, origin and gain are still
  // used. A file without a version counts as current.
  bool currentFormat = !hasVersion || (wholeNumber(*v) && *wholeNumber(*v) == kFormatVersion);
  if (auto s = j.find("seen"); currentFormat && s != j.end() && s->is_object()) {
    for (char axis : {'x', 'y'}) {
      auto list = s->find(std::string(1, axis));
      if (list == s->end() || !list->is_array()) continue;
      for (const auto& e : *list)
        if (twoNumbers(e)) learn(axis, e[0].get<double>(), e[1].get<double>());
    }
  }
  return true;
}

Status Pointer::save() {
  // With no span or no file there is nothing to keep, and callers get success.
  if (!Span || file_.empty()) return base::Ok();
  auto st = base::writeFileAtomic(file_, marshal(), 0600);
  if (!st.ok()) return st.error().wrap("save calibration");
  return base::Ok();
}

// --- per-phone files ---

void Pointer::TakeOver(const std::string& file, const std::string& phone,
                       const std::string& boardFile) {
  // The phone's own file is written from memory before the board's file is marked. The board's
  // file keeps its model and gains one key.
  file_ = file;
  Phone = phone;
  (void)save();
  auto bytes = base::readFile(boardFile);
  if (!bytes.ok()) return;
  auto board = base::parseJson(*bytes);
  if (!board || !board->is_object() || board->contains("rekeyed")) return;
  // The mark keeps a second phone from adopting a model that already moved.
  (*board)["rekeyed"] = phone;
  (void)base::writeFileAtomic(boardFile, board->dump(), 0600);
}

bool Pointer::Adopt(const std::string& boardFile) {
  // An existing calibration is never replaced. file_ and Phone must already be those of the phone,
  // since the model is saved under them below.
  if (Span) return false;
  auto bytes = base::readFile(boardFile);
  if (!bytes.ok()) return false;
  auto board = base::parseJson(*bytes);
  if (!board || !board->is_object()) return false;
  if (auto r = board->find("rekeyed"); r != board->end() && !r->is_null()) return false;
  if (!load(*bytes)) return false;
  Log("calibration: " + boardFile + " taken over for " + Phone);
  TakeOver(file_, Phone, boardFile);
  return true;
}

void Pointer::Restore(const std::optional<std::string>& previous) {
  // Cleared first because a refused load would leave the present model standing. The earlier text
  // goes back to disk as it was, not marshalled anew; with none, or one that load refuses, the
  // file is removed.
  reset();
  if (previous && load(*previous)) {
    if (!file_.empty()) (void)base::writeFileAtomic(file_, *previous, 0600);
    return;
  }
  if (!file_.empty()) ::unlink(file_.c_str());
}

}  // namespace tapline::pointer
