/*
 * Checks how base::Context ends, by cancel or by deadline, and who learns of it: children, waiting
 * threads and registered callbacks. The timing checks use wide margins so that a busy machine does
 * not fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using base::Context;

TEST(Context, CancelReachesChildrenButNotParent) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withCancel();
  // Ends the middle of three levels, so one call shows both that it spreads down and that it stops
  // short of the parent.
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.err()->is(base::ErrorKind::kCanceled));
  parent.cancel();
  EXPECT_TRUE(parent.done());
}

TEST(Context, DeadlineEndsWaitsAndRunsCallbacks) {
  auto start = base::Clock::now();
  Context ctx = Context::background().withTimeout(50ms);
  // Atomic because the timer thread sets it while this thread reads it.
  std::atomic<bool> fired{false};
  auto reg = ctx.onDone([&] { fired = true; });
  ctx.wait();
  // The bound is 45 ms rather than the full 50, which leaves a little slack for the clock.
  EXPECT_GE(base::Clock::now() - start, 45ms);
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  // The timer thread runs the callback just after it ends the context.
  for (int i = 0; i < 100 && !fired; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildInheritsEarlierDeadline) {
  Context parent = Context::background().withTimeout(30ms);
  Context child = parent.withTimeout(10s);
  ASSERT_TRUE(child.deadline());
  // The child asked for 10 s, but the parent's 30 ms comes first and is what it gets.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.sleep(5s));  // cut short by the inherited deadline
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
  // A child ended by its parent's deadline says so, and a wrapped error keeps its kind.
  EXPECT_TRUE(child.err()->is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(child.err()->wrap("scan").is(base::ErrorKind::kDeadlineExceeded));
}

TEST(Context, SleepReturnsFalseWhenCancelledFromAnotherThread) {
  Context ctx = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = base::Clock::now();
  EXPECT_FALSE(ctx.sleep(10s));
  // Far below the 10 s asked for, so passing means that the cancel after 20 ms cut the sleep
  // short.
  EXPECT_LT(base::Clock::now() - start, 5s);
  t.join();
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  Context ctx = Context::background().withCancel();
  bool fired = false;
  { auto reg = ctx.onDone([&] { fired = true; }); }
  // The registration went out of scope with its block, which removed the callback before this
  // cancel.
  ctx.cancel();
  EXPECT_FALSE(fired);
  // Registering on an ended context runs at once.
  auto reg = ctx.onDone([&] { fired = true; });
  EXPECT_TRUE(fired);
}
