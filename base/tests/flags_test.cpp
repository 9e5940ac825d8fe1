/*
 * Runs base::parseArgs over small flag sets and checks the positional words it returns, the exact
 * error text and the values left in the set. A table settles which words count as flags, values or
 * positionals; two further tests read typed values back, one of them a negative duration. The
 * parser writes into the set it is given, so every case builds its own.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace {

base::FlagSet ioFlags() {
  base::FlagSet fs("t");
  fs.addString("device", "", "");
  fs.addBool("aim", false, "");
  fs.addInt("count", 1, "");
  fs.addFloat("scale", 1, "");
  return fs;
}

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> positional;
  std::string error;  // empty: success
};

TEST(ParseArgs, Table) {
  const Case cases[] = {
      {{"tap", "-12,40"}, {"tap", "-12,40"}, ""},
      {{"tap", "-5"}, {"tap", "-5"}, ""},
      {{"-", "x"}, {"-", "x"}, ""},
      {{"tap", "1,2", "--aim", "--count", "2"}, {"tap", "1,2"}, ""},
      {{"--aim", "tap", "1,2", "-count=2"}, {"tap", "1,2"}, ""},
      {{"--device", "-x1", "a"}, {"a"}, ""},  // a value is consumed even when it looks like a flag
      {{"a", "--", "--aim", "-b"}, {"a", "--aim", "-b"}, ""},
      {{"--nope"}, {}, "flag provided but not defined: -nope"},
      {{"-h"}, {}, "flag: help requested"},
      {{"--count", "x"}, {}, "invalid value \"x\" for flag -count: parse error"},
      {{"--count"}, {}, "flag needs an argument: -count"},
      {{"--aim=maybe"}, {}, "invalid value \"maybe\" for flag -aim: parse error"},
      {{"---aim"}, {}, "bad flag syntax: ---aim"},
  };
  for (const auto& c : cases) {
    auto fs = ioFlags();
    auto r = base::parseArgs(fs, c.args);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so *r is read only on success and later rows are
      // skipped after a failure.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.positional);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ParseArgs, ValuesLand) {
  auto fs = ioFlags();
  // Mixes one and two dashes, joined and separate values. As a bool, -aim takes no following word,
  // so --scale is still read as a flag.
  auto r = base::parseArgs(fs, {"--device=ab12", "-aim", "--scale", "0.5", "--count=3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fs.str("device"), "ab12");
  EXPECT_TRUE(fs.boolean("aim"));
  EXPECT_DOUBLE_EQ(fs.number("scale"), 0.5);
  EXPECT_EQ(fs.integer("count"), 3);
  EXPECT_TRUE(fs.given("count"));
}

// The daemon's --idle-timeout: 0 or less means never, so a negative value is valid.
TEST(ParseArgs, NegativeDurationIsAValue) {
  // The first form is split at its space into two arguments, so -1s stands alone and must be taken
  // as the value despite its dash.
  for (std::string form : {"--idle-timeout -1s", "--idle-timeout=-1s"}) {
    base::FlagSet fs("t");
    fs.addDuration("idle-timeout", std::chrono::minutes(10), "");
    std::vector<std::string> args;
    if (auto sp = form.find(' '); sp != std::string::npos)
      args = {form.substr(0, sp), form.substr(sp + 1)};
    else
      args = {form};
    auto r = base::parseArgs(fs, args);
    ASSERT_TRUE(r.ok()) << form << ": " << r.error().message();
    EXPECT_EQ(fs.duration("idle-timeout"), std::chrono::seconds(-1)) << form;
  }
}

}  // namespace
