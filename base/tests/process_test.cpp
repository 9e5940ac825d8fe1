/*
 * Runs real system programs through base::proc and checks the output, exit code, time-out and
 * environment that come back.
 */
#include "base/process.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Process, RunCollectsOutputAndExitCode) {
  // cat ends only when its input closes, so run has to send the text and then close the pipe.
  auto r = base::proc::run(base::Context::background(), "sh",
                           {"-c", "cat; echo err >&2; exit 3"}, "hello", 10s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->timedOut);
}

TEST(Process, RunKillsOnTimeout) {
  auto start = base::Clock::now();
  auto r = base::proc::run(base::Context::background(), "sleep", {"30"}, "", 100ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  // A child killed by signal 9 reports 137, as a shell would, while the result itself stays ok.
  EXPECT_EQ(r->exitCode, 128 + 9);
  EXPECT_LT(base::Clock::now() - start, 5s);
}

TEST(Process, EnvironmentReplacedAndMissingProgramFails) {
  base::proc::Options o;
  o.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"PATH", "/usr/bin:/bin"}};
  auto r = base::proc::run(base::Context::background(), "/usr/bin/env", {}, "", 5s, o);
  ASSERT_TRUE(r.ok());
  // Nothing is inherited, and the lines follow the map's key order.
  EXPECT_EQ(r->out, "ONLY=1\nPATH=/usr/bin:/bin\n");
  EXPECT_FALSE(base::proc::Child::start("/nonexistent/prog", {}).ok());
}
