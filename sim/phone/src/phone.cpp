#include "sim/phone/phone.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "encoder.h"
#include "screen.h"
#include "tapline/video/decoder.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

nlohmann::json PhoneStatus::toJson() const {
  nlohmann::json j{
      {"w", w}, {"h", h}, {"src", src}, {"streaming", streaming}, {"fz", frozen ? 1 : 0}};
  if (vageMs) j["vage"] = *vageMs;
  return j;
}

namespace {

// A move is delivered as pointer reports of at most this many units.
constexpr int kReportUnits = 10;
// A press released in place after this long is a long press, not a tap.
constexpr milliseconds kLongPress{500};
// A press released further than this (fraction of the width) away is a swipe.
constexpr double kTapSlop = 0.02;
// Input events kept for the report; older ones fall off.
constexpr size_t kEventsKept = 512;
// The pen's absolute coordinates run from 0 to this on both axes.
constexpr double kAbsMax = 32767;

const std::set<std::string>& namedKeys() {
  static const std::set<std::string> keys{
      "enter", "return", "esc",  "escape", "tab",  "backspace", "delete", "space",
      "up",    "down",   "left", "right",  "home", "end",       "pageup", "pagedown"};
  return keys;
}

bool validKeyName(const std::string& name) {
  static const std::set<std::string> modifiers{"cmd", "shift", "ctrl", "alt", "opt", "option"};
  auto parts = base::split(name, "+");
  if (parts.empty()) return false;
  for (size_t i = 0; i + 1 < parts.size(); i++)
    if (!modifiers.count(parts[i])) return false;
  const std::string& key = parts.back();
  if (namedKeys().count(key)) return true;
  return key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]));
}

bool printableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::optional<long long> parseNumber(const std::string& s) {
  return base::parseInt(s);
}

}  // namespace

struct Phone::Impl {
  PhoneOptions opts;
  Layout layout;
  ChunkSink sink;
  Clock::time_point born = Clock::now();

  mutable std::mutex mu;  // guards every field below
  std::condition_variable cv;
  UiState ui;
  bool pressed = false;
  double pressX = 0, pressY = 0;
  Clock::time_point pressAt{};
  nlohmann::json events = nlohmann::json::array();
  bool dirty = true;
  bool mirroring = true, frozen = false, stalled = false;
  bool refreshNow = false;
  bool stopping = false;
  video::ImagePtr lastSent;
  Clock::time_point lastSentAt{};
  std::optional<Clock::time_point> lastUnitAt;
  std::unique_ptr<Encoder> encoder;
  std::thread renderer;

  // The last picture drawn and the state it shows: asked again for the same state,
  // it is given again instead of drawn again (a full-size picture is 12 MB). A new
  // one is drawn into the picture before it once nobody else holds that one, so the
  // picture being sent or looked at stays as it was.
  std::mutex drawMu;
  std::optional<UiState> drawnState;    // guarded by drawMu
  std::shared_ptr<video::Image> drawn;  // guarded by drawMu
  std::shared_ptr<video::Image> spare;  // guarded by drawMu; the picture before

  video::ImagePtr draw(const UiState& state) {
    std::lock_guard lk(drawMu);
    if (drawnState == state) return drawn;
    auto canvas =
        spare && spare.use_count() == 1 ? std::move(spare) : std::make_shared<video::Image>();
    sim::render(layout, state, *canvas);
    spare = std::exchange(drawn, canvas);
    drawnState = state;
    return canvas;
  }

  std::mutex chunkMu;  // serialises numbering and handing out chunks
  video::Chunker chunker;

  Impl(PhoneOptions o, ChunkSink s)
      : opts(std::move(o)),
        layout(Layout::forSize(opts.width, opts.height)),
        sink(std::move(s)),
        chunker(opts.chunkPayload) {
    if (!opts.boardMillis) {
      opts.boardMillis = [born = born] {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<milliseconds>(Clock::now() - born).count());
      };
    }
    ui.px = opts.width / 2.0;
    ui.py = opts.height / 2.0;
    ui.pointerShown = opts.pointerShown;
    ui.buttonShown = opts.buttonShown;
  }

  void event(std::string kind, double x, double y, std::string hit) {
    nlohmann::json e{{"kind", std::move(kind)},
                     {"x", std::lround(x)},
                     {"y", std::lround(y)},
                     {"hit", std::move(hit)}};
    events.push_back(std::move(e));
    if (events.size() > kEventsKept) events.erase(events.begin());
  }

  // A click where the pointer is: logged with what it hit, then acted on.
  void click(const char* kind) {
    event(kind, ui.px, ui.py, hitName(layout, ui, ui.px, ui.py));
    tap(layout, ui, ui.px, ui.py);
  }

  void release() {
    double moved = std::hypot(ui.px - pressX, ui.py - pressY);
    if (moved >= kTapSlop * opts.width) {
      nlohmann::json e{{"kind", "swipe"},          {"x", std::lround(pressX)},
                       {"y", std::lround(pressY)}, {"x2", std::lround(ui.px)},
                       {"y2", std::lround(ui.py)}, {"hit", hasList(ui) ? "list" : "nothing"}};
      events.push_back(std::move(e));
      if (events.size() > kEventsKept) events.erase(events.begin());
    } else if (Clock::now() - pressAt >= kLongPress) {
      // Held in place: nothing here reacts to a long press, but a test sees it.
      event("longpress", ui.px, ui.py, hitName(layout, ui, ui.px, ui.py));
    } else {
      click("tap");
    }
  }

  void changed() {
    dirty = true;
    cv.notify_all();
  }

  double pixelsPerUnitX() const { return static_cast<double>(opts.width) / opts.unitsPerWidth; }
  double pixelsPerUnitY() const {
    if (opts.unitsPerHeight <= 0) return pixelsPerUnitX();
    return static_cast<double>(opts.height) / opts.unitsPerHeight;
  }
  double unitsPerHeight() const { return opts.height / pixelsPerUnitY(); }
  // How far a report of the longest size goes: what a calibration measures.
  double fullSpeedGain() const { return reportGain(kReportUnits); }

  // How far a report of s units goes, in units.
  double reportGain(double s) const {
    if (!opts.steep) return 1 + opts.accel * (s - 1) / (kReportUnits - 1);
    // Ratios to the one-unit gain, after a common HID mouse acceleration table.
    static constexpr std::pair<double, double> kSteep[] = {
        {1, 0.32}, {2, 0.42}, {4, 0.6}, {6, 0.76}, {8, 0.89}, {10, 1.0}, {20, 1.35}, {40, 1.75}};
    if (s <= kSteep[0].first) return kSteep[0].second;
    for (size_t i = 1; i < std::size(kSteep); i++) {
      auto [s1, g1] = kSteep[i];
      if (s > s1) continue;
      auto [s0, g0] = kSteep[i - 1];
      return g0 + (g1 - g0) * (s - s0) / (s1 - s0);
    }
    return kSteep[std::size(kSteep) - 1].second;
  }

  // Relative move as the phone sees it: reports of at most 10 units, each
  // stretched by the acceleration curve, clamped at the screen edges.
  void move(long long dx, long long dy) {
    long long longest = std::max(std::llabs(dx), std::llabs(dy));
    if (longest == 0) return;
    long long reports = (longest + kReportUnits - 1) / kReportUnits;
    double rx = static_cast<double>(dx) / reports, ry = static_cast<double>(dy) / reports;
    double step = std::clamp(std::hypot(rx, ry), 1.0, static_cast<double>(kReportUnits));
    double gain = reportGain(step);
    double oldY = ui.py;
    ui.px += rx * reports * gain * pixelsPerUnitX();
    ui.py += ry * reports * gain * pixelsPerUnitY();
    clampPointer();
    if (pressed) drag(layout, ui, ui.py - oldY);  // a held button drags the list along
  }

  void clampPointer() {
    ui.px = std::clamp(ui.px, 0.0, opts.width - 1.0);
    ui.py = std::clamp(ui.py, 0.0, opts.height - 1.0);
  }

  std::string key(const std::string& name) {
    if (!validKeyName(name)) return "err unknown key: " + name;
    if (name == "cmd+h") {
      if (opts.keyboardHome) goHomeScreen(ui);
    } else if (name == "esc" || name == "escape") {
      ui.menuOpen = false;
      ui.focused = false;
    } else if (ui.focused && (name == "backspace" || name == "delete")) {
      if (!ui.text.empty()) ui.text.pop_back();
    } else if (ui.focused && name == "space") {
      ui.text.push_back(' ');
    }
    return "ok";
  }

  std::string command(std::string_view text) {
    std::string cmd(base::trimSpace(text));
    auto space = cmd.find(' ');
    std::string verb = cmd.substr(0, space);
    std::string rest = space == std::string::npos ? "" : cmd.substr(space + 1);
    auto args = base::split(rest, " ");
    args.erase(std::remove(args.begin(), args.end(), ""), args.end());

    std::lock_guard lk(mu);
    std::string reply = "ok";
    if (verb == "move") {
      if (args.size() != 2) return "err usage: move DX DY";
      auto dx = parseNumber(args[0]), dy = parseNumber(args[1]);
      if (!dx || !dy) return "err usage: move DX DY";
      move(*dx, *dy);
    } else if (verb == "abs") {
      if (args.size() != 2 && args.size() != 3) return "err usage: abs X Y [MS]";
      auto x = parseNumber(args[0]), y = parseNumber(args[1]);
      if (!x || !y || *x < 0 || *y < 0 || *x > kAbsMax || *y > kAbsMax)
        return "err usage: abs X Y [MS] with X and Y in 0..32767";
      double oldY = ui.py;
      ui.px = *x / kAbsMax * (opts.width - 1);
      ui.py = *y / kAbsMax * (opts.height - 1);
      if (pressed) drag(layout, ui, ui.py - oldY);
    } else if (verb == "home") {
      ui.px = 0;
      ui.py = 0;
    } else if (verb == "click") {
      click("click");
    } else if (verb == "press") {
      pressed = true;
      pressX = ui.px;
      pressY = ui.py;
      pressAt = Clock::now();
    } else if (verb == "release") {
      // In place it is a tap (or, held long, a long press); moved, a swipe, which
      // scrolled a list while it moved.
      if (pressed) release();
      pressed = false;
    } else if (verb == "key") {
      if (args.size() != 1) return "err usage: key NAME";
      reply = key(base::toLower(args[0]));
    } else if (verb == "type") {
      if (rest.empty()) return "err usage: type TEXT";
      if (!printableAscii(rest)) return "err type: ASCII text only";
      if (ui.focused) ui.text += rest;
    } else if (verb == "homescreen") {
      if (!opts.homescreenCommand) return "err unknown command: homescreen";
      goHomeScreen(ui);
    } else {
      return "err unknown command: " + verb;
    }
    changed();
    return reply;
  }

  // Encoder output: number, cut and hand out.
  void onUnit(video::AU unit) {
    {
      std::lock_guard lk(mu);
      if (stalled || !mirroring) return;
      lastUnitAt = Clock::now();
    }
    std::lock_guard lk(chunkMu);
    for (auto& c : chunker.split(unit)) sink(std::move(c));
  }

  // A phone animates a change of view (an app opening, Home) and mirrors every
  // frame of it; the last one comes as the animation ends. The simulator draws
  // the new view at once and sends it again when its animation would end.
  static bool newScene(const UiState& before, const UiState& now) {
    return before.app != now.app || before.menuOpen != now.menuOpen;
  }

  void renderLoop() {
    std::unique_lock lk(mu);
    std::optional<UiState> shown;                  // the state last sent
    auto animationEnd = Clock::time_point::max();  // when a view change's last frame is due
    while (!stopping) {
      auto refreshAt = lastSentAt + milliseconds(opts.refreshMs);
      refreshAt = std::min(refreshAt, animationEnd);
      auto canSend = [&] { return mirroring && !stalled && encoder; };
      cv.wait_until(lk, refreshAt, [&] {
        return stopping || (canSend() && (dirty || refreshNow)) || Clock::now() >= refreshAt;
      });
      if (Clock::now() >= animationEnd) animationEnd = Clock::time_point::max();
      if (stopping) break;
      if (!canSend()) {
        // Nothing goes out; look again a refresh interval later.
        lastSentAt = Clock::now();
        continue;
      }
      bool redraw = dirty && !(frozen && lastSent);
      dirty = false;
      refreshNow = false;
      UiState snapshot = ui;
      if (shown && newScene(*shown, snapshot) && opts.transitionMs > 0)
        animationEnd = Clock::now() + milliseconds(opts.transitionMs);
      shown = snapshot;
      video::ImagePtr picture = lastSent;
      // Stamped when the picture is taken, as a phone stamps its capture: a
      // stamp taken after drawing would date a picture from before a command
      // that arrived while it was drawn as if it showed that command.
      uint32_t ts = opts.boardMillis();
      lk.unlock();

      if (redraw || !picture) picture = draw(snapshot);
      bool ok = encoder->write(*picture, ts);

      lk.lock();
      lastSent = picture;
      lastSentAt = Clock::now();
      if (!ok) encoder.reset();  // the encoder died: the phone stops mirroring
    }
  }
};

Phone::Phone(PhoneOptions opts, ChunkSink sink)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(sink))) {}

Phone::~Phone() {
  stop();
}

base::Status Phone::start() {
  auto& d = *impl_;
  if (d.opts.width < 200 || d.opts.height < 200 || d.opts.width % 2 || d.opts.height % 2)
    return base::Error("phone screen must be at least 200 x 200 pixels with even sides");
  std::string ffmpeg = d.opts.ffmpeg;
  if (ffmpeg.empty()) {
    TRY(ffmpeg, video::FFmpeg());
  }
  std::lock_guard lk(d.mu);
  if (d.renderer.joinable()) return base::Ok();
  TRY(d.encoder, Encoder::start(ffmpeg, d.opts.width, d.opts.height, d.opts.keyIntervalMs,
                                [&d](video::AU u) { d.onUnit(std::move(u)); }));
  d.stopping = false;
  d.dirty = true;
  d.renderer = std::thread([&d] { d.renderLoop(); });
  return base::Ok();
}

void Phone::stop() {
  auto& d = *impl_;
  {
    std::lock_guard lk(d.mu);
    d.stopping = true;
    d.cv.notify_all();
  }
  if (d.renderer.joinable()) d.renderer.join();
  std::unique_ptr<Encoder> enc;
  {
    std::lock_guard lk(d.mu);
    enc = std::move(d.encoder);
  }
  enc.reset();  // joins the encoder's reader, which may call onUnit: outside mu
}

std::string Phone::command(std::string_view text) {
  return impl_->command(text);
}

PhoneStatus Phone::status() const {
  auto& d = *impl_;
  std::lock_guard lk(d.mu);
  PhoneStatus s;
  s.w = d.opts.width;
  s.h = d.opts.height;
  s.src = d.opts.model;
  s.streaming = d.mirroring;
  s.frozen = d.frozen;
  if (d.lastUnitAt)
    s.vageMs = std::max<int64_t>(
        1, std::chrono::duration_cast<milliseconds>(Clock::now() - *d.lastUnitAt).count());
  return s;
}

void Phone::setMirroring(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->mirroring = on;
  impl_->changed();
}

void Phone::setFrozen(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->frozen = on;
  impl_->changed();
}

void Phone::setStalled(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->stalled = on;
  impl_->changed();
}

void Phone::refresh() {
  std::lock_guard lk(impl_->mu);
  impl_->refreshNow = true;
  impl_->cv.notify_all();
}

video::ImagePtr Phone::render() const {
  UiState snapshot;
  {
    std::lock_guard lk(impl_->mu);
    snapshot = impl_->ui;
  }
  return impl_->draw(snapshot);
}

video::ImagePtr Phone::lastSent() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastSent;
}

base::Status Phone::writePng(const std::string& path) const {
  video::ImagePtr img = lastSent();
  if (!img) img = render();
  TRY(auto png, video::encodePng(*img));
  return base::writeFileAtomic(path, png, 0644);
}

std::pair<double, double> Phone::pointer() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->ui.px, impl_->ui.py};
}

namespace {

std::optional<bool> onOff(std::string_view v) {
  if (v == "on") return true;
  if (v == "off") return false;
  return std::nullopt;
}

}  // namespace

std::string Phone::set(std::string_view name, std::string_view value) {
  auto& d = *impl_;
  std::lock_guard lk(d.mu);
  if (name == "accel") {
    auto a = base::parseFloat(std::string(value));
    if (!a || *a < 0 || *a > 4) return "err sim set accel: a number from 0 to 4";
    d.opts.accel = *a;
    return "ok";
  }
  if (name == "curve") {
    if (value != "gentle" && value != "steep") return "err sim set curve: gentle or steep";
    d.opts.steep = value == "steep";
    return "ok";
  }
  if (name == "units") {
    auto parts = base::split(std::string(value), " ");
    auto w = parts.size() == 2 ? base::parseInt(parts[0]) : std::nullopt;
    auto h = parts.size() == 2 ? base::parseInt(parts[1]) : std::nullopt;
    if (!w || !h || *w < 50 || *w > 100000 || *h < 0 || *h > 100000 || (*h > 0 && *h < 50))
      return "err sim set units: W H with W of 50 to 100000 and H 0 or 50 to 100000";
    d.opts.unitsPerWidth = static_cast<int>(*w);
    d.opts.unitsPerHeight = static_cast<int>(*h);
    return "ok";
  }
  auto on = onOff(value);
  if (!on) return "err sim set " + std::string(name) + ": on or off";
  if (name == "pointer")
    d.opts.pointerShown = d.ui.pointerShown = *on;
  else if (name == "button")
    d.opts.buttonShown = d.ui.buttonShown = *on;
  else if (name == "homescreen")
    d.opts.homescreenCommand = *on;
  else if (name == "cmdh")
    d.opts.keyboardHome = *on;
  else
    return "err sim set: unknown setting " + std::string(name);
  d.changed();
  return "ok";
}

nlohmann::json Phone::report(bool drain) {
  auto& d = *impl_;
  std::lock_guard lk(d.mu);
  double gain = d.fullSpeedGain();
  std::string v = d.ui.app < 0 ? "home" : "app:" + apps()[static_cast<size_t>(d.ui.app)].name;
  if (d.ui.menuOpen) v += "+menu";
  nlohmann::json j{{"x", std::lround(d.ui.px)},
                   {"y", std::lround(d.ui.py)},
                   {"w", d.opts.width},
                   {"h", d.opts.height},
                   {"view", v},
                   {"focused", d.ui.focused},
                   {"typed", d.ui.text},
                   {"scroll", d.ui.scroll},
                   {"pressed", d.pressed},
                   {"units", {{"w", d.opts.unitsPerWidth}, {"h", std::lround(d.unitsPerHeight())}}},
                   {"span", {{"w", d.opts.unitsPerWidth / gain}, {"h", d.unitsPerHeight() / gain}}},
                   {"accel", d.opts.accel},
                   {"curve", d.opts.steep ? "steep" : "gentle"},
                   {"settings",
                    {{"pointer", d.ui.pointerShown},
                     {"button", d.ui.buttonShown},
                     {"homescreen", d.opts.homescreenCommand},
                     {"cmdh", d.opts.keyboardHome}}},
                   {"events", d.events}};
  if (drain) d.events = nlohmann::json::array();
  return j;
}

std::string Phone::typedText() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ui.text;
}

std::string Phone::view() const {
  std::lock_guard lk(impl_->mu);
  std::string v =
      impl_->ui.app < 0 ? "home" : "app:" + apps()[static_cast<size_t>(impl_->ui.app)].name;
  if (impl_->ui.menuOpen) v += "+menu";
  return v;
}

}  // namespace sim
