// The user agent our window gives its web view: the page decides from it whether it
// runs in our window (and may offer to close it), so the token must be there exactly
// as the page looks for it, next to WebKit's own.
#include <gtest/gtest.h>

#include <regex>

#include "rudix/window/window.h"

namespace {

TEST(UserAgent, CarriesOurProductAndVersionAfterWebKitsOwn) {
  if (!rudix::window::native_available()) GTEST_SKIP() << "this build has no native window";
  struct Case {
    std::string version;
    std::string token;
  } cases[] = {{"0.1.0", "RudixAssistant/0.1.0"}, {"", "RudixAssistant/0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::string agent = rudix::window::native_user_agent(c.version);
    EXPECT_NE(agent.find("AppleWebKit/"), std::string::npos) << agent;  // WebKit's own kept
    // Appended as the last product, the way the page's test /RudixAssistant/ reads it.
    ASSERT_GE(agent.size(), c.token.size()) << agent;
    EXPECT_EQ(agent.substr(agent.size() - c.token.size()), c.token) << agent;
    EXPECT_TRUE(std::regex_search(agent, std::regex("RudixAssistant"))) << agent;
  }
}

TEST(UserAgent, NoneWithoutANativeWindow) {
  if (rudix::window::native_available()) GTEST_SKIP() << "this build has a native window";
  EXPECT_EQ(rudix::window::native_user_agent("0.1.0"), "");
}

}  // namespace
