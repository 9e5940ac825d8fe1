#pragma once
// Test doubles for the pointer model: a board that only records commands, and a
// simulated phone (the one tapline-sim drives) seen as both board and screen.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/context.h"

#include "base/strings.h"
#include "sim/phone/phone.h"
#include "tapline/pointer/pointer.h"

namespace tapline::pointer::testing {

// Records every command; a command starting with failOn answers with failWith.
class Recorder : public Device {
 public:
  int links = 1;
  std::string failOn;
  std::string failWith = "board gone";
  std::vector<std::string> sent;

  int Links() override { return links; }
  base::Status Send(const base::Context& ctx, const std::string& command) override {
    if (ctx.done()) return *ctx.err();
    sent.push_back(command);
    if (!failOn.empty() && base::startsWith(command, failOn)) return base::Error(failWith);
    return base::Ok();
  }
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

// A drawn phone without video: frames are rendered when asked, so every frame is
// "fresh" at once; Settled does not wait.
class SimBoard : public Device, public Screen {
 public:
  explicit SimBoard(sim::PhoneOptions opts) : phone(opts, [](std::string) {}) {}

  sim::Phone phone;
  bool live = true;
  int links = 1;
  // A frozen screen keeps showing its first picture (a stalled mirror).
  bool frozen = false;
  // Failures given instead of the phone's replies, by command prefix.
  std::vector<std::pair<std::string, base::Error>> errors;
  std::vector<std::string> sent;
  std::mutex mu;

  int Links() override { return links; }
  base::Status Send(const base::Context& ctx, const std::string& command) override {
    if (ctx.done()) return *ctx.err();
    {
      std::lock_guard lk(mu);
      sent.push_back(command);
      for (auto& [prefix, err] : errors)
        if (base::startsWith(command, prefix)) return err;
    }
    std::string reply = phone.command(command);
    if (base::startsWith(reply, "err ")) return base::Error(reply.substr(4));
    return base::Ok();
  }

  video::ImagePtr Frame() override {
    if (frozen) {
      if (!still_) still_ = phone.render();
      return still_;
    }
    return phone.render();
  }
  video::ImagePtr Fresh(const base::Context& ctx, video::SysTime after,
                        base::Duration limit) override {
    auto wait = after - video::SysClock::now();
    if (wait > limit) {
      (void)ctx.sleep(limit);
      return nullptr;
    }
    if (wait.count() > 0 && !ctx.sleep(std::chrono::duration_cast<base::Duration>(wait)))
      return nullptr;
    if (frozen) return nullptr;  // nothing new comes from a stalled mirror
    return phone.render();
  }
  bool Live() override { return live; }
  void Settled(const base::Context&, base::Duration, base::Duration, base::Duration) override {}

  // The pointer as a fraction of the screen.
  std::pair<double, double> at() {
    auto [x, y] = phone.pointer();
    auto img = phone.render();
    return {x / img->width, y / img->height};
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }

 private:
  video::ImagePtr still_;
};

// A phone whose pictures lag its commands: commands take effect only once the
// next fresh picture has been taken, so that picture (captured after they went
// out) still shows the screen from before them, as a mirrored phone does when a
// command is slow to arrive or the machine is busy. The latest picture (Frame) is
// whatever has taken effect. Off until lag is set.
class LaggingBoard : public SimBoard {
 public:
  using SimBoard::SimBoard;
  bool lag = false;

  base::Status Send(const base::Context& ctx, const std::string& command) override {
    if (!lag) return SimBoard::Send(ctx, command);
    if (ctx.done()) return *ctx.err();
    std::lock_guard lk(mu);
    sent.push_back(command);
    pending_.push_back(command);
    return base::Ok();
  }
  video::ImagePtr Fresh(const base::Context& ctx, video::SysTime after,
                        base::Duration limit) override {
    return taken(SimBoard::Fresh(ctx, after, limit));
  }

 private:
  video::ImagePtr taken(video::ImagePtr picture) {
    std::vector<std::string> due;
    {
      std::lock_guard lk(mu);
      due.swap(pending_);
    }
    for (const auto& c : due) (void)phone.command(c);
    return picture;
  }
  std::vector<std::string> pending_;
};

// A context that never ends, for calls the test does not cancel.
inline base::Context bg() { return base::Context::background(); }

inline sim::PhoneOptions smallPhone(int unitsPerWidth = 400, double accel = 0) {
  sim::PhoneOptions o;
  o.width = 590;
  o.height = 1278;
  o.unitsPerWidth = unitsPerWidth;
  o.accel = accel;
  return o;
}

// A pointer on the simulated phone that never really sleeps.
inline std::shared_ptr<Pointer> onSim(const std::shared_ptr<SimBoard>& b, std::string file = "") {
  auto p = Pointer::New(b, b, std::move(file));
  p->Sleep = [](const base::Context& ctx, base::Duration) -> base::Status {
    if (ctx.done()) return *ctx.err();
    return base::Ok();
  };
  return p;
}

}  // namespace tapline::pointer::testing
