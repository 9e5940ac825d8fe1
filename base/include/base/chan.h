#pragma once
// A bounded queue between threads that can be closed, in the manner of a channel.
// send blocks while full; recv blocks while empty and returns nothing once the
// queue is closed and drained.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when the channel is (or becomes) closed.
  bool send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks. False when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nothing once closed and empty.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  // Waits at most d. Nothing on time-out or once closed and empty.
  std::optional<T> recvFor(Duration d) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  // Waits until a value arrives, the channel closes or ctx ends.
  std::optional<T> recv(const Context& ctx) {
    auto reg = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      notEmpty_.notify_all();
    });
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.done(); });
    return popLocked();
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

  size_t capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace base
