/*
 * Tells waiters and callbacks that work was cancelled or ran out of time. A context points to a
 * shared state, and a child hangs a callback on its parent's state, so an end travels down the
 * tree but not up. Both cancel() and the deadline thread finish a state through State::end(),
 * where the first reason wins. Parents and the deadline queue hold weak pointers to a child, so
 * neither keeps it alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <string_view>
#include <thread>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool never = false;  // the background context: ends never, keeps no callbacks
  bool ended = false;                                // guarded by mu
  const char* reason = nullptr;                      // guarded by mu
  std::optional<Clock::time_point> deadline;         // fixed at creation
  uint64_t nextId = 1;                               // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  Registration parent;  // unregisters from the parent when this state goes away

  // The flag, the reason and the swap change under one lock, so a later end() returns early and no
  // callback runs twice. The callbacks run after it is released, because they may lock this state
  // again, as the one from withCancel() does.
  void end(const char* why) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      reason = why;
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
  }

  bool pastDeadline() const { return deadline && Clock::now() >= *deadline; }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

// Once end() has taken the callbacks the erase finds nothing, so a callback may still run after
// this returns and must not rely on its owner being alive.
Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(impl_->id);
  }
}

namespace {

// The error a context ended with: its reason, and the kind that callers test.
Error ended(const char* why) {
  bool late = std::string_view(why) == kDeadlineExceeded;
  return Error(why, late ? ErrorKind::kDeadlineExceeded : ErrorKind::kCanceled);
}

// One thread ends contexts whose deadline has passed, so that waiters and
// callbacks see the deadline without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* t = new DeadlineTimer();  // lives for the process; its thread never joins
    return *t;
  }

  void add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    q_.push(Entry{at, std::move(s)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (Clock::now() < at) {
        // add() wakes this wait too, so an entry with an earlier deadline is noticed when the top
        // is read again.
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = q_.top().state.lock();
      q_.pop();
      if (s) {
        // Unlocked because callbacks run by end() may create contexts with deadlines, and add()
        // takes this same mutex.
        lk.unlock();
        s->end(kDeadlineExceeded);
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
};

}  // namespace

Context Context::background() {
  static auto bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  std::weak_ptr<State> weak = child;
  // If the parent has already ended, onDone() runs this at once and the child starts out ended.
  child->parent = onDone([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    if (!c) return;
    const char* why = kCanceled;
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      if (p->reason) why = p->reason;
    }
    c->end(why);
  });
  if (child->deadline) DeadlineTimer::get().add(*child->deadline, weak);
  return Context(child);
}

Context Context::withTimeout(Duration timeout) const {
  Context c = withCancel();
  auto at = Clock::now() + timeout;
  // A timeout can only shorten the inherited deadline: with 10 s left on the parent, 3 s takes
  // effect and 30 s changes nothing.
  if (!c.s_->deadline || at < *c.s_->deadline) {
    c.s_->deadline = at;
    DeadlineTimer::get().add(at, c.s_);
  }
  return c;
}

void Context::cancel() const {
  if (!s_->never) s_->end(kCanceled);
}

bool Context::done() const {
  if (s_->never) return false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->ended) return true;
  }
  // The deadline thread may lag, so the clock decides here.
  return s_->pastDeadline();
}

std::optional<Error> Context::err() const {
  if (s_->never) return std::nullopt;
  {
    std::lock_guard lk(s_->mu);
    if (s_->ended) return ended(s_->reason ? s_->reason : kCanceled);
  }
  if (s_->pastDeadline()) return ended(kDeadlineExceeded);
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::sleep(Duration d) const {
  auto until = Clock::now() + d;
  if (s_->never) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock lk(s_->mu);
  auto limit = s_->deadline && *s_->deadline < until ? *s_->deadline : until;
  // With 5 s asked and a deadline 2 s away, the wait stops at 2 s and the result is false, even if
  // the deadline thread has not marked the state yet.
  s_->cv.wait_until(lk, limit, [&] { return s_->ended; });
  return !s_->ended && !s_->pastDeadline();
}

void Context::wait() const {
  if (s_->never) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->ended; });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  if (s_->never) return r;
  {
    std::lock_guard lk(s_->mu);
    // Checked and stored under the lock that end() takes, so a callback is either kept for end()
    // or run below, not lost in between.
    if (!s_->ended) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      r.impl_ = std::make_unique<Registration::Impl>();
      r.impl_->state = s_;
      r.impl_->id = id;
      return r;
    }
  }
  fn();
  return r;
}

}  // namespace base
