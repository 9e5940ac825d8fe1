// The verb table is the daemon's whole dispatch: a name listed twice would hide
// the second handler, and an entry with no handler (or two) would be served wrong.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tapline/verbs/verbs.h"

namespace tapline::verbs {
namespace {

TEST(VerbTable, EachNameOnceWithExactlyOneWayToServeIt) {
  std::set<std::string_view> seen;
  for (const Verb& v : Table()) {
    EXPECT_TRUE(seen.insert(v.name).second) << v.name << " is listed twice";
    int ways = (v.serve != nullptr) + (v.onBoard != nullptr) + (v.stream != nullptr);
    EXPECT_EQ(ways, 1) << v.name;
    EXPECT_EQ(Find(v.name), &v) << v.name;
  }
  EXPECT_EQ(Find("no-such-verb"), nullptr);
}

// A phone action with too few coordinates is refused before any board is opened,
// by the check its table entry carries.
TEST(VerbTable, PointerActionsAreCheckedBeforeABoardIsOpened) {
  struct Case {
    const char* verb;
    std::vector<double> pts;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{{"tap", {1}, false},
                                                   {"tap", {1, 2}, true},
                                                   {"longpress", {}, false},
                                                   {"swipe", {1, 2, 3}, false},
                                                   {"swipe", {1, 2, 3, 4}, true},
                                                   {"text", {}, true}}) {
    const Verb* v = Find(c.verb);
    ASSERT_NE(v, nullptr) << c.verb;
    ASSERT_NE(v->check, nullptr) << c.verb;
    EXPECT_EQ(v->check(Request{.cmd = c.verb, .pts = c.pts}).ok(), c.ok) << c.verb;
  }
}

}  // namespace
}  // namespace tapline::verbs
