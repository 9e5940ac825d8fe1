#pragma once
// The threads one object starts and owns. Each is joined: by a later start once it
// has finished (so a long-lived owner does not pile them up), or by join() when the
// owner ends. After join() has begun no new thread starts.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"

namespace base {

class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() { join(); }

  // Runs fn on a thread of its own. An error, and fn not run, once join() has begun
  // or when no thread can be started (then the system's reason).
  Status start(std::function<void()> fn);

  // Refuses new threads and waits for every one started. Called on one of these
  // threads (its owner's last hold was dropped there), that thread is left to end
  // by itself: it cannot wait for its own end.
  void join();

  // Threads started and not yet joined, finished or not.
  size_t size();

 private:
  struct Entry {
    std::thread thread;
    // Set by the thread as its last step; shared, so that a thread left to end by
    // itself touches nothing of an owner that is gone.
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Takes out the threads that have finished, to be joined without the lock.
  std::list<Entry> takeFinished();

  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace base
