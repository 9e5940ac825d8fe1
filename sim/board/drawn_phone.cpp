/*
 * Sorts text commands for the drawn phone: pointer words go through a lock that first waits out a
 * running glide, "state" is answered here, and the rest passes straight to the phone. A timed
 * "abs" starts a thread that feeds the phone a stream of plain "abs" positions, so the caller gets
 * its answer before the pen arrives. Status, encoder restarts and simulator commands bypass the
 * pointer lock and can run in the middle of a glide.
 */
#include "drawn_phone.h"

#include <cmath>

#include "base/strings.h"
#include "words.h"

namespace sim::board {

namespace {

// The pen's absolute coordinates run over 0..kAbsMax on both axes.
constexpr double kAbsMax = 32767;

bool isPointerWord(std::string_view word) {
  for (std::string_view w : {"move", "abs", "home", "click", "press", "release"})
    if (word == w) return true;
  return false;
}

}  // namespace

DrawnPhone::DrawnPhone(sim::PhoneOptions opts, sim::Phone::ChunkSink sink, ScreenSettings screen)
    : PhoneAdapter(std::make_unique<sim::Phone>(std::move(opts), std::move(sink))) {
  phone().setMirroring(screen.mirroring);
  phone().setFrozen(screen.frozen);
  phone().setStalled(screen.stalled);
}

DrawnPhone::~DrawnPhone() {
  // Set before taking the lock: a pointer command may hold it while joining a glide of up to 10 s,
  // and the flag makes that glide finish early. The join must precede both stop() and the
  // destruction of glide_, since the thread uses the phone and destroying a joinable std::thread
  // terminates the process.
  stopping_ = true;
  std::lock_guard lk(pointerMu_);
  waitForGlide();
  phone().stop();
}

base::Status DrawnPhone::start() {
  return phone().start();
}

std::string DrawnPhone::command(std::string_view text) {
  std::string trimmed = base::trimSpace(text);
  auto [word, args] = cut(trimmed);
  // Takes no lock, so during a glide it reports where the pen is at that moment.
  if (word == "state" && args.empty()) return "ok " + state();
  if (isPointerWord(word)) return pointerCommand(word, args, text);
  return phone().command(text);
}

std::string DrawnPhone::pointerCommand(std::string_view word, std::string_view args,
                                       std::string_view text) {
  std::lock_guard lk(pointerMu_);
  // Joining with pointerMu_ held cannot deadlock because glide() never takes it. It also leaves
  // glide_ empty, which startGlide() needs: assigning over a joinable thread terminates.
  waitForGlide();
  auto n = numbers(args);
  // The size check comes first, as it guards the indexing. A zero duration or an out-of-range
  // target is no glide and goes to the phone unchanged.
  bool glideForm = word == "abs" && n.size() == 3 && n[0] >= 0 && n[0] <= kAbsMax && n[1] >= 0 &&
                   n[1] <= kAbsMax && n[2] > 0;
  if (!glideForm) return phone().command(text);
  startGlide(n[0], n[1],
             std::min<std::chrono::milliseconds>(std::chrono::milliseconds(n[2]), kLongestGlide));
  return "ok";
}

void DrawnPhone::startGlide(long long x, long long y, std::chrono::milliseconds length) {
  auto [px, py] = phone().pointer();
  auto size = phone().status();
  // Scales pixels to pen units: on a screen 1170 wide, pixel 1169 gives 32767. A side of 1 or less
  // would divide by zero, hence the 0.
  double fromX = size.w > 1 ? px / (size.w - 1) * kAbsMax : 0;
  double fromY = size.h > 1 ? py / (size.h - 1) * kAbsMax : 0;
  glide_ = std::thread([this, fromX, fromY, x, y, length] {
    glide(fromX, fromY, static_cast<double>(x), static_cast<double>(y), length);
  });
}

// Runs on the glide thread: positions along the straight line, evenly in time,
// ending exactly at the target.
void DrawnPhone::glide(double fromX, double fromY, double toX, double toY,
                       std::chrono::milliseconds length) {
  using Clock = std::chrono::steady_clock;
  auto begin = Clock::now();
  for (;;) {
    // Progress comes from elapsed time, not a step count, so slow commands do not lengthen the
    // glide. From 0 to 1000 over 100 ms, the pass at 50 ms sends 500. When stopped early, the pen
    // still jumps to the target below.
    double t = std::chrono::duration<double>(Clock::now() - begin) / length;
    if (t >= 1 || stopping_) break;
    long long x = std::llround(fromX + (toX - fromX) * t);
    long long y = std::llround(fromY + (toY - fromY) * t);
    (void)phone().command("abs " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(kGlideStep);
  }
  (void)phone().command("abs " + std::to_string(std::llround(toX)) + " " +
                        std::to_string(std::llround(toY)));
}

void DrawnPhone::waitForGlide() {
  if (glide_.joinable()) glide_.join();
}

std::string DrawnPhone::state() const {
  auto [x, y] = phone().pointer();
  auto st = phone().status();
  base::Json j{{"x", std::lround(x)},    {"y", std::lround(y)}, {"typed", phone().typedText()},
               {"view", phone().view()}, {"w", st.w},           {"h", st.h}};
  return j.dump();
}

base::Json DrawnPhone::screenStatus() const {
  auto st = phone().status();
  return base::Json{{"ap", st.streaming ? "streaming" : "idle"},
                    {"w", st.w},
                    {"h", st.h},
                    {"src", st.src},
                    {"fz", st.frozen ? 1 : 0},
                    {"vage", st.vageMs.value_or(0)}};
}

base::Status DrawnPhone::snap() {
  std::lock_guard lk(snapMu_);
  phone().stop();
  return phone().start();
}

std::string DrawnPhone::simCommand(std::string_view args) {
  std::string trimmed = base::trimSpace(args);
  auto [word, rest] = cut(trimmed);
  if (word == "png" && !rest.empty()) {
    auto st = phone().writePng(std::string(rest));
    return st.ok() ? "ok" : "err sim png: " + st.error().message();
  }
  // Any other argument, such as "mirror maybe", falls through to the usage error.
  if ((word == "mirror" || word == "freeze" || word == "stall") &&
      (rest == "on" || rest == "off")) {
    bool on = rest == "on";
    if (word == "mirror") phone().setMirroring(on);
    if (word == "freeze") phone().setFrozen(on);
    if (word == "stall") phone().setStalled(on);
    return "ok";
  }
  if (word == "set" && !rest.empty()) {
    auto [name, value] = cut(rest);
    return phone().set(name, base::trimSpace(value));
  }
  if (word == "state" && rest.empty()) return "ok " + phone().report(false).dump();
  if (word == "events" && rest.empty()) return "ok " + phone().report(true).dump();
  return "err usage: sim png PATH | sim mirror|freeze|stall on|off | sim set NAME VALUE | sim "
         "state | sim events";
}

}  // namespace sim::board
