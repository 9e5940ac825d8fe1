#pragma once
// Context: cancellation plus an optional deadline, handed to blocking work.
// Children are cancelled with their parent; cancelling a child leaves the parent
// alone. Cheap to copy (shared state).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Millis = std::chrono::milliseconds;

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context background();

  // A child that can be cancelled on its own (cancel()), and is cancelled with this one.
  Context withCancel() const;
  // A child whose deadline is the earlier of this one's and now + timeout.
  Context withTimeout(Duration timeout) const;

  void cancel() const;

  // True once cancelled or past the deadline.
  bool done() const;
  // Empty while not done; otherwise "context canceled" or "context deadline exceeded".
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps up to d; returns false when the context ended first.
  bool sleep(Duration d) const;
  // Blocks until done.
  void wait() const;

  // Runs fn once when the context ends (at once if it already has). The returned
  // handle unregisters on destruction; fn runs on the thread that cancels, or on a
  // timer thread for deadlines, and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
