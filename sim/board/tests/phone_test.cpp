/*
 * Drives the plain phone purely through its text commands and reads the outcome back with "state",
 * so replies and stored values are checked together.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "phone.h"

namespace sim::board {
namespace {

base::Json state(PlainPhone& p) {
  // The JSON starts after the three characters of "ok ".
  auto r = p.command("state");
  EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
  return *base::parseJson(r.substr(3));
}

TEST(PlainPhone, PointerMovesInBoardUnitsAndStaysOnScreen) {
  PlainPhone p;
  // The steps share one phone, so each starts where the last ended; "home" comes first because a
  // new phone starts mid-screen. For the quarter-height step, 8192 * 866 / 32768 is 216.5, cut to
  // 216, the same as 866 / 4.
  struct Step {
    std::string cmd;
    int x, y;
  } steps[] = {
      {"home", 0, 0},
      {"move 25 0", 25, 0},
      {"move 0 40", 25, 40},
      {"move -100 0", 0, 40},  // clamped at the left edge
      {"move 1000 2000", PlainPhone::kSpanW, PlainPhone::kSpanH},
      {"abs 16384 8192", PlainPhone::kSpanW / 2, PlainPhone::kSpanH / 4},
      {"abs 0 0 400", 0, 0},  // the glide form
  };
  for (const auto& s : steps) {
    EXPECT_EQ(p.command(s.cmd), "ok") << s.cmd;
    auto st = state(p);
    EXPECT_EQ(st["x"], s.x) << s.cmd;
    EXPECT_EQ(st["y"], s.y) << s.cmd;
  }
}

TEST(PlainPhone, ButtonKeysAndText) {
  PlainPhone p;
  for (const char* c : {"press", "type hello", "key space", "type world", "key backspace",
                        "key enter", "click", "homescreen", "key CMD+H"}) {
    EXPECT_EQ(p.command(c), "ok") << c;
  }
  // The text grows to "hello world", loses its "d" to backspace and gains a newline from enter;
  // cmd+h adds none.
  auto st = state(p);
  EXPECT_EQ(st["pressed"], true);
  EXPECT_EQ(st["typed"], "hello worl\n");
  EXPECT_EQ(st["clicks"], 1);
  EXPECT_EQ(st["home"], 2);  // "homescreen" and cmd+h
  EXPECT_EQ(st["key"], "cmd+h");
  EXPECT_EQ(p.command("release"), "ok");
  EXPECT_EQ(state(p)["pressed"], false);
}

TEST(PlainPhone, BadCommandsAreErrors) {
  PlainPhone p;
  for (const char* c : {"move 1", "move a b", "abs 40000 0", "abs 1", "type", "key", "fly"}) {
    EXPECT_EQ(p.command(c).rfind("err ", 0), 0u) << c;
  }
}

}  // namespace
}  // namespace sim::board
