// The user agent our window gives its web view: the page decides from it whether it
// runs in our window (and may offer to close it), so the token must be there exactly
// as the page looks for it (/RudixAssistant/), after WebKit's own.
#include <gtest/gtest.h>

#include <regex>

#include "rudix/window/window.h"

namespace {

struct Case {
  std::string version;
  std::string token;
};
const Case kCases[] = {{"0.1.0", "RudixAssistant/0.1.0"}, {"", "RudixAssistant/0"}};

TEST(UserAgent, TokenNamesOurProductAndVersion) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    std::string token = rudix::window::user_agent_token(c.version);
    EXPECT_EQ(token, c.token);
    EXPECT_TRUE(std::regex_search(token, std::regex("RudixAssistant"))) << token;
  }
}

TEST(UserAgent, TheWebViewsAgentEndsWithTheToken) {
  if (!rudix::window::native_available()) GTEST_SKIP() << "this build has no native window";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    std::string agent = rudix::window::native_user_agent(c.version);
    if (agent.empty()) GTEST_SKIP() << "no display: WebKit cannot build its user agent here";
    EXPECT_NE(agent.find("AppleWebKit/"), std::string::npos) << agent;  // WebKit's own kept
    ASSERT_GE(agent.size(), c.token.size()) << agent;
    EXPECT_EQ(agent.substr(agent.size() - c.token.size()), c.token) << agent;
  }
}

TEST(UserAgent, NoneWithoutANativeWindow) {
  if (rudix::window::native_available()) GTEST_SKIP() << "this build has a native window";
  EXPECT_EQ(rudix::window::native_user_agent("0.1.0"), "");
}

}  // namespace
