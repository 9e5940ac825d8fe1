/*
 * Checks that base::Chan limits its queue, wakes a blocked sender and ends a receive that gets
 * nothing.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Chan, BoundedTrySendAndCloseDrains) {
  base::Chan<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));  // full
  ch.close();
  EXPECT_FALSE(ch.send(4));
  // Values queued before close still come out in order; nullopt follows only when the queue is
  // empty.
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, BlockedSenderWakesOnReceive) {
  base::Chan<int> ch(1);
  ch.send(1);
  std::thread t([&] { EXPECT_TRUE(ch.send(2)); });
  // Gives the sender time to block on the full channel.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ch.recv(), 1);
  t.join();
  EXPECT_EQ(ch.recv(), 2);
}

TEST(Chan, RecvEndsWithContextOrTimeout) {
  base::Chan<int> ch(1);
  auto ctx = base::Context::background().withTimeout(20ms);
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  EXPECT_EQ(ch.recvFor(10ms), std::nullopt);
}
