#include "rudix/commands/work_pool.h"

namespace rudix::commands {

WorkPool::~WorkPool() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void WorkPool::reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkPool::spawn(std::function<void()> task) {
  std::lock_guard lk(mu_);
  reap();
  Task& slot = tasks_.emplace_back();
  slot.thread = std::thread([this, &slot, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A fire-and-forget task has nobody to tell; it must not take the process down.
    }
    std::lock_guard done_lk(mu_);
    slot.done = true;
  });
}

}  // namespace rudix::commands
