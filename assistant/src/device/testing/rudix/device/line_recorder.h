#pragma once
// For tests: serial ports whose modem lines are recorded instead of set. A
// pseudo-terminal has no DTR or RTS, so the recording port keeps the pair itself,
// writes down every change with its time and every hold of the lines, and tells a
// listener (a simulated chip) each new state. Data goes through to the real port.
//
// A log reads like "R0 D0 W100 D1": RTS off, DTR off, lines held 100 ms, DTR on.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rudix/device/serial.h"

namespace rudix::device::testing {

struct LineEvent {
  char what = 0;  // 'D' DTR, 'R' RTS, 'W' a hold, 'O' the port was opened
  int value = 0;  // the line's new level; the hold in ms; the baud rate at open
  std::chrono::steady_clock::time_point at;
  bool changed = true;  // a line write that changed its line
};

class LineLog {
 public:
  // Called with (DTR, RTS) whenever the pair changes, outside the log's lock.
  std::function<void(bool dtr, bool rts)> on_change;

  // Opening a tty raises both lines.
  void opened(int baud) {
    note('O', baud);
    set(true, true, 0);
  }
  void dtr(bool on) { set(on, std::nullopt, 'D'); }
  void rts(bool on) { set(std::nullopt, on, 'R'); }
  void hold(Millis d) { note('W', static_cast<int>(d.count())); }
  // Forgets what was recorded; the lines stay as they are.
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
    states_ = {{dtr_, rts_}};
  }

  std::vector<LineEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Every line write and hold since the last open (or clear), as "D1 W100 D0".
  std::string writes() const { return text(false); }
  // The same, without writes that left their line as it was.
  std::string changes() const { return text(true); }
  // The (DTR, RTS) states the pair went through since the last open (or clear), the
  // first being the state it started from.
  std::vector<std::pair<bool, bool>> states() const {
    std::lock_guard lk(mu_);
    return states_;
  }

 private:
  void note(char what, int value) {
    std::lock_guard lk(mu_);
    if (what == 'O') {
      events_.clear();
      states_.clear();
    }
    events_.push_back({what, value, std::chrono::steady_clock::now(), true});
  }
  // what == 0: the open state, not a write.
  void set(std::optional<bool> d, std::optional<bool> r, char what) {
    std::pair<bool, bool> now;
    bool changed;
    {
      std::lock_guard lk(mu_);
      bool before_dtr = dtr_, before_rts = rts_;
      if (d) dtr_ = *d;
      if (r) rts_ = *r;
      changed = what == 0 || dtr_ != before_dtr || rts_ != before_rts;
      if (what != 0) {
        events_.push_back({what, d ? int(*d) : int(*r), std::chrono::steady_clock::now(), changed});
      }
      now = {dtr_, rts_};
      if (changed) states_.push_back(now);
    }
    if (changed && on_change) on_change(now.first, now.second);
  }
  std::string text(bool changes_only) const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const LineEvent& e : events_) {
      if (e.what == 'O' || (changes_only && !e.changed)) continue;
      if (!out.empty()) out += ' ';
      out += e.what + std::to_string(e.value);
    }
    return out;
  }

  mutable std::mutex mu_;
  bool dtr_ = true, rts_ = true;
  std::vector<LineEvent> events_;
  std::vector<std::pair<bool, bool>> states_;
};

// A port whose modem lines go to a LineLog; everything else goes to `inner`.
class RecordingPort final : public SerialPort {
 public:
  RecordingPort(std::unique_ptr<SerialPort> inner, std::shared_ptr<LineLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  SerialResult<size_t> read(std::span<std::uint8_t> buf, Millis timeout) override {
    return inner_->read(buf, timeout);
  }
  SerialStatus write(std::span<const std::uint8_t> data, Millis timeout) override {
    return inner_->write(data, timeout);
  }
  SerialStatus set_baud(int baud) override { return inner_->set_baud(baud); }
  SerialStatus set_dtr(bool on) override {
    log_->dtr(on);
    return Unit{};
  }
  SerialStatus set_rts(bool on) override {
    log_->rts(on);
    return Unit{};
  }
  SerialStatus discard_input() override { return inner_->discard_input(); }
  // Recorded, not waited: the simulated chip reacts at once.
  void hold(Millis d) override { log_->hold(d); }

 private:
  std::unique_ptr<SerialPort> inner_;
  std::shared_ptr<LineLog> log_;
};

// Opens through `inner` and hands out recording ports sharing one log.
class RecordingOpener final : public PortOpener {
 public:
  RecordingOpener(std::shared_ptr<PortOpener> inner, std::shared_ptr<LineLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  SerialResult<std::unique_ptr<SerialPort>> open(const std::string& path,
                                                 const PortSettings& settings) override {
    auto port = inner_->open(path, settings);
    if (!port.ok()) return port.error();
    log_->opened(settings.baud);
    return std::unique_ptr<SerialPort>(
        std::make_unique<RecordingPort>(std::move(port.value()), log_));
  }

 private:
  std::shared_ptr<PortOpener> inner_;
  std::shared_ptr<LineLog> log_;
};

}  // namespace rudix::device::testing
