/*
 * Drives chanLink with two counting callbacks in place of a carrier. The tests push frames in with
 * deliver or deliverWait, take them out through Recv(), and watch how many calls to Write and
 * Close get through to the callbacks. They cover order under several producers, a full queue, and
 * what remains possible after drop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tapline/carrier/chan_link.h"

namespace tapline::carrier {
namespace {

using namespace std::chrono_literals;

// Both callbacks capture this object's address, so it is declared before the link and outlives it.
// The counters are atomic because Write and Close run on several threads at once.
struct Counting {
  std::atomic<int> writes{0};
  std::atomic<int> closes{0};
  std::shared_ptr<chanLink> make(size_t cap = kQueueFrames) {
    return std::make_shared<chanLink>(
        [this](std::string_view) {
          writes++;
          return base::Ok();
        },
        [this] { closes++; }, cap);
  }
};

TEST(ChanLink, ConcurrentDeliveryReachesOneReaderInPerProducerOrder) {
  Counting c;
  auto link = c.make();
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) {
        ASSERT_TRUE(link->deliverWait(std::to_string(p) + ":" + std::to_string(i),
                                      base::Context::background()));
      }
    });
  }
  // next[p] is the index expected next from producer p. Producers may interleave freely: "2:17"
  // passes as long as next[2] is 17 at that moment.
  std::vector<int> next(kProducers, 0);
  int got = 0;
  // Reading has to come before the join. The 20000 frames are more than the queue holds, so
  // without a reader the producers would stay blocked in deliverWait.
  while (got < kProducers * kEach) {
    auto f = link->Recv().recv();
    ASSERT_TRUE(f);
    int p = std::stoi(f->substr(0, f->find(':')));
    EXPECT_EQ(std::stoi(f->substr(f->find(':') + 1)), next[p]++);
    got++;
  }
  for (auto& t : producers) t.join();
  // Writers on other threads meanwhile.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&] {
      for (int i = 0; i < 100; i++) ASSERT_TRUE(link->Write("x").ok());
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(c.writes, 400);
}

TEST(ChanLink, FullQueueDropsWithoutBlocking) {
  Counting c;
  auto link = c.make(3);
  // With room for 3, "0", "1" and "2" stay while "3" and "4" are dropped. The newest frames are
  // lost, so the front is still "0".
  for (int i = 0; i < 5; i++) link->deliver(std::to_string(i));
  EXPECT_EQ(link->Recv().size(), 3u);
  EXPECT_EQ(*link->Recv().tryRecv(), "0");
}

TEST(ChanLink, DeliverWaitAppliesBackPressureUntilRoomOrStop) {
  Counting c;
  auto link = c.make(1);
  link->deliver("first");
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(link->deliverWait("second", base::Context::background()));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);  // still waiting: the queue is full
  // Taking "first" frees the one slot, which lets the blocked deliverWait finish and the join
  // return.
  EXPECT_EQ(*link->Recv().recv(), "first");
  t.join();
  EXPECT_EQ(*link->Recv().recv(), "second");

  // The queue is empty again here, so "third" refills its one slot and the waiter can end only
  // through the cancel.
  link->deliver("third");
  auto stop = base::Context::background().withCancel();
  std::thread waiter([&] { EXPECT_FALSE(link->deliverWait("lost", stop)); });
  std::this_thread::sleep_for(20ms);
  stop.cancel();
  waiter.join();
}

TEST(ChanLink, DropClosesTheQueueAndWritesNeverReachTheCarrier) {
  Counting c;
  auto link = c.make();
  link->deliver("kept");
  link->drop();
  link->deliver("late");  // discarded
  EXPECT_EQ(*link->Recv().recv(), "kept");
  EXPECT_FALSE(link->Recv().recv());  // closed
  auto w = link->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "session lost (reconnect)");
  EXPECT_EQ(c.writes, 0);
  EXPECT_FALSE(link->deliverWait("x", base::Context::background()));
}

TEST(ChanLink, CloseRunsTheCarrierTearDownOnce) {
  Counting c;
  auto link = c.make();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { EXPECT_TRUE(link->Close().ok()); });
  for (auto& t : ts) t.join();
  link.reset();  // the destructor closes again: still once
  EXPECT_EQ(c.closes, 1);
}

}  // namespace
}  // namespace tapline::carrier
