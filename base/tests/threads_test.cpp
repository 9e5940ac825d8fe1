#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

using namespace std::chrono_literals;

namespace {

TEST(Threads, JoinWaitsForEveryThreadStarted) {
  base::Threads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(threads.start([&, released] {
      released.wait();
      ended++;
    }).ok());
  auto joined = std::async(std::launch::async, [&] { threads.join(); });
  // Join cannot return while the threads wait for the release.
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  joined.get();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(threads.size(), 0u);
}

TEST(Threads, FinishedThreadsAreJoinedByLaterStarts) {
  base::Threads threads;
  for (int i = 0; i < 50; i++) {
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(threads.start([&ran] { ran.set_value(); }).ok());
    done.wait();
  }
  // The fifty have ended (or are ending): starts go on joining them, and the owner
  // is left holding only the newest ones.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (threads.size() > 2 && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(threads.start([] {}).ok());
  EXPECT_LE(threads.size(), 2u);
}

TEST(Threads, NothingStartsAfterJoin) {
  base::Threads threads;
  threads.join();
  bool ran = false;
  EXPECT_FALSE(threads.start([&] { ran = true; }).ok());
  threads.join();
  EXPECT_FALSE(ran);
}

// An owner whose last hold is dropped by one of its own threads is destroyed on
// that thread: its join must not wait for itself, and the thread must end cleanly.
TEST(Threads, AnOwnerMayEndOnItsOwnThread) {
  struct Owner {
    base::Threads threads;
    std::promise<void>* gone = nullptr;
    ~Owner() {
      threads.join();
      gone->set_value();
    }
  };
  std::promise<void> gone;
  auto ended = gone.get_future();
  {
    auto owner = std::make_shared<Owner>();
    owner->gone = &gone;
    std::promise<void> go;
    auto started = go.get_future().share();
    ASSERT_TRUE(owner->threads.start([self = owner, started]() mutable {
      started.wait();
      self.reset();  // the last hold: ~Owner runs here
    }).ok());
    owner.reset();
    go.set_value();
  }
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
}

}  // namespace
