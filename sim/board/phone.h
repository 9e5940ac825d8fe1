#pragma once
// The phone behind the simulated board. The board hands every phone command
// (move, abs, click, press, release, key, type, home, homescreen) to a PhoneCommands
// and sends back its reply text unchanged.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace sim::board {

class PhoneCommands {
 public:
  virtual ~PhoneCommands() = default;
  // "ok", "ok " + result, or "err " + message.
  virtual std::string command(std::string_view text) = 0;

  // A phone with a mirrored screen overrides these; one without keeps them.
  //
  // Its part of the board status ("ap", "w", "h", "src", "fz", "vage"), laid over
  // the board's own defaults; an empty object leaves those.
  virtual base::Json screenStatus() const { return base::Json::object(); }
  // "snap": a fresh key frame now.
  virtual base::Status snap() { return base::Ok(); }
  // The simulator's own "sim ..." commands (arguments after "sim "); see main.cpp.
  virtual std::string simCommand(std::string_view) { return "err sim: this phone has no screen"; }
};

// Any phone type with `std::string command(std::string_view)` (the drawn phone)
// plugs in through this adapter.
template <typename P>
class PhoneAdapter : public PhoneCommands {
 public:
  explicit PhoneAdapter(std::unique_ptr<P> phone) : phone_(std::move(phone)) {}
  std::string command(std::string_view text) override { return phone_->command(text); }
  P& phone() { return *phone_; }
  const P& phone() const { return *phone_; }

 private:
  std::unique_ptr<P> phone_;
};

// A phone without a screen: it keeps the pointer in board move units (clamped to
// its span), the button state, what was typed and whether Home was asked for.
// "state" answers all of it as JSON, for tests.
class PlainPhone : public PhoneCommands {
 public:
  // Board move units across and down the whole screen.
  static constexpr int kSpanW = 400;
  static constexpr int kSpanH = 866;
  // "abs" coordinates run over 0..32767 on both axes.
  static constexpr int kAbsRange = 32768;

  std::string command(std::string_view text) override;

 private:
  std::string move(std::string_view args);
  std::string abs(std::string_view args);
  std::string key(std::string_view name);
  std::string state() const;

  std::mutex mu_;
  int x_ = kSpanW / 2, y_ = kSpanH / 2;  // guarded by mu_
  bool pressed_ = false;                 // guarded by mu_
  int clicks_ = 0;                       // guarded by mu_
  std::string typed_;                    // guarded by mu_
  std::string lastKey_;                  // guarded by mu_
  int homeScreens_ = 0;                  // guarded by mu_
  int typeCommands_ = 0;                 // guarded by mu_
  int longestType_ = 0;                  // guarded by mu_; the longest text of one "type"
};

}  // namespace sim::board
