/*
 * Interprets one text command at a time against a small in-memory phone and returns a reply line.
 * The command word picks the branch: simple ones change fields on the spot, while the rest pass
 * their arguments to a helper. Input that fails a check comes back as an "err" line with the
 * pointer and the typed text untouched.
 */
#include "phone.h"

#include <algorithm>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "words.h"

namespace sim::board {

std::string PlainPhone::command(std::string_view text) {
  auto [word, args] = cut(text);
  // Held for the whole command. The helpers touch the same fields without locking, and must not
  // lock themselves because std::mutex is not recursive.
  std::lock_guard lk(mu_);
  if (word == "move") return move(args);
  if (word == "abs") return abs(args);
  if (word == "home" && args.empty()) {
    x_ = 0;
    y_ = 0;
    return "ok";
  }
  if (word == "click" && args.empty()) {
    clicks_++;
    return "ok";
  }
  if (word == "press" && args.empty()) {
    pressed_ = true;
    return "ok";
  }
  if (word == "release" && args.empty()) {
    pressed_ = false;
    return "ok";
  }
  if (word == "key") return key(args);
  if (word == "type") {
    if (args.empty()) return "err type needs text";
    typed_.append(args);
    typeCommands_++;
    longestType_ = std::max<int>(longestType_, static_cast<int>(args.size()));
    return "ok";
  }
  if (word == "homescreen" && args.empty()) {
    homeScreens_++;
    return "ok";
  }
  if (word == "state" && args.empty()) return "ok " + state();
  return "err unknown command: " + std::string(word);
}

std::string PlainPhone::move(std::string_view args) {
  auto n = numbers(args);
  if (n.size() != 2) return "err usage: move DX DY";
  // Both ends are inclusive, so a move can reach 400, while abs stops at 399.
  x_ = static_cast<int>(std::clamp<long long>(x_ + n[0], 0, kSpanW));
  y_ = static_cast<int>(std::clamp<long long>(y_ + n[1], 0, kSpanH));
  return "ok";
}

std::string PlainPhone::abs(std::string_view args) {
  auto n = numbers(args);
  // The optional third number is accepted but not used: the pointer jumps at once.
  if (n.size() != 2 && n.size() != 3) return "err usage: abs X Y [MS]";
  if (n[0] < 0 || n[0] >= kAbsRange || n[1] < 0 || n[1] >= kAbsRange) {
    return "err abs position out of range";
  }
  // Multiplying first keeps the precision: 16384 * 400 / 32768 = 200, and 32767 gives 399.
  x_ = static_cast<int>(n[0] * kSpanW / kAbsRange);
  y_ = static_cast<int>(n[1] * kSpanH / kAbsRange);
  return "ok";
}

std::string PlainPhone::key(std::string_view name) {
  if (name.empty()) return "err key needs a name";
  // Any non-empty name is recorded and answered "ok", even one with no effect below.
  lastKey_ = base::toLower(name);
  if (lastKey_ == "space") typed_.push_back(' ');
  if (lastKey_ == "enter" || lastKey_ == "return") typed_.push_back('\n');
  if ((lastKey_ == "backspace" || lastKey_ == "delete") && !typed_.empty()) typed_.pop_back();
  if (lastKey_ == "cmd+h") homeScreens_++;
  return "ok";
}

std::string PlainPhone::state() const {
  base::Json j = {{"x", x_},         {"y", y_},         {"pressed", pressed_},  {"clicks", clicks_},
                  {"typed", typed_}, {"key", lastKey_}, {"home", homeScreens_}, {"w", kSpanW},
                  {"h", kSpanH},
                  {"types", typeCommands_}, {"longest_type", longestType_}};
  return j.dump();
}

}  // namespace sim::board
