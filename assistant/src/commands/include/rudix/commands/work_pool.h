#pragma once
// The pool for blocking work: one thread per task, so a slow port, child process or
// download never holds up another command, and never the server's own threads'
// accept loop. Threads are joined when the pool goes away.

#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "rudix/error/error.h"

namespace rudix::commands {

class WorkPool {
 public:
  WorkPool() = default;
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `task` on a pool thread and hands back its outcome; a task that throws
  // yields kind "internal" with an empty detail.
  template <typename T>
  std::future<error::Result<T>> submit(std::function<error::Result<T>()> task) {
    auto promise = std::make_shared<std::promise<error::Result<T>>>();
    auto future = promise->get_future();
    spawn([promise, task = std::move(task)] {
      try {
        promise->set_value(task());
      } catch (...) {
        promise->set_value(error::fail(error::ErrorKind::Internal));
      }
    });
    return future;
  }

  // Starts a task that nobody waits for (a watcher loop, a flash job).
  void spawn(std::function<void()> task);

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // guarded by WorkPool::mu_
  };
  void reap();  // joins finished threads; under mu_

  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace rudix::commands
