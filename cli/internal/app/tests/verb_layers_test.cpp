// The command line, the MCP tools and the daemon each keep a table of their own;
// these tests hold the tables to each other, so that a verb renamed or dropped on
// one side fails here and not in front of a user ("unknown command").

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tapline/app/commands.h"
#include "tapline/verbs/verbs.h"

namespace tapline::app {
namespace {

std::set<std::string> daemonVerbs() {
  std::set<std::string> names;
  for (const auto& v : verbs::Table()) names.insert(std::string(v.name));
  return names;
}

TEST(VerbLayers, EveryVerbTheCommandsAndToolsSendIsServedByTheDaemon) {
  auto served = daemonVerbs();
  for (const auto& verb : daemonVerbsSent()) EXPECT_TRUE(served.count(verb)) << verb;
}

// The reverse: a daemon verb no command or tool sends is dead code, except the
// version question every client asks before its request.
TEST(VerbLayers, EveryDaemonVerbHasASender) {
  auto sent = daemonVerbsSent();
  std::set<std::string> senders(sent.begin(), sent.end());
  senders.insert("version");
  for (const auto& verb : daemonVerbs()) EXPECT_TRUE(senders.count(verb)) << verb;
}

}  // namespace
}  // namespace tapline::app
