/*
 * Runs tasks on threads and keeps their handles until they are joined. A task sets its flag last;
 * a later start takes flagged entries out and joins them, while join closes the set and collects
 * what remains. mu_ guards the list and closed_, but the joining is done after it is released.
 */
#include "base/threads.h"

#include <system_error>

namespace base {

std::list<Threads::Entry> Threads::takeFinished() {
  std::list<Entry> finished;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before splice, which moves the node to the other list and changes what follows it.
    auto next = std::next(it);
    if (it->finished->load()) finished.splice(finished.end(), entries_, it);
    it = next;
  }
  return finished;
}

Status Threads::start(std::function<void()> fn) {
  std::list<Entry> finished;
  Status started = Error("no new threads: their owner is ending");
  {
    std::lock_guard lk(mu_);
    finished = takeFinished();
    if (!closed_) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      try {
        // What the task holds is let go before it counts as finished.
        std::thread t([flag, fn = std::move(fn)]() mutable {
          fn();
          fn = nullptr;
          flag->store(true);
        });
        entries_.push_back(Entry{std::move(t), flag});
        started = Ok();
      } catch (const std::system_error& e) {
        started = Error(e.what());
      }
    }
  }
  for (auto& e : finished) e.thread.join();
  return started;
}

void Threads::join() {
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(entries_);
  }
  for (auto& e : all) {
    // A task may call join itself; a thread cannot join itself, so its own handle is let go.
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();
    } else {
      e.thread.join();
    }
  }
}

size_t Threads::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace base
