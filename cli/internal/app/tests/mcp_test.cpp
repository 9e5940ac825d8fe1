/*
 * Tests how tool calls turn into daemon requests, how daemon replies turn into tool results, and
 * how the history command answers. Most McpServer tests put a lambda in its call member, which
 * stands in for the daemon: it returns a canned reply, records the request, or fails the test if
 * it is reached at all. The table tests compare the tool table with its listing, its lookup and
 * the set of daemon verbs, so the four have to change together. The history tests work on real
 * folders, and runs made by one command are seen by the next only through that folder.
 */
#include "tapline/app/mcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tapline/app/app.h"
#include "tapline/app/commands.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using base::Json;
using tapline::app::McpServer;
using tapline::app::McpTool;
using tapline::app::ToolResult;

namespace {

// The expected result for a reply that holds only text. The extra braces matter: content is a list
// with one object in it, not the object itself.
Json textOnly(const std::string& text, bool isError) {
  return Json{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", isError}};
}

// The cases cover each form a reply can take. A stale screenshot puts its warning on a line before
// the size, a reply without data gives an empty text, and the newline after the device_info reply
// does not reach the result. An error status, text that isn't JSON and a failed call all end as
// isError true.
TEST(McpOutcomeTest, DaemonRepliesBecomeToolResults) {
  struct Case {
    std::string tool;
    base::Result<std::string> reply;
    Json want;
  } cases[] = {
      {"screenshot",
       std::string(
           R"({"status":"ok","data":{"format":"jpeg","data":"QUJD","width":725,"height":1568,"device":"aabbccddeeff"}})"),
       Json{{"content",
             {{{"type", "image"}, {"data", "QUJD"}, {"mimeType", "image/jpeg"}},
              {{"type", "text"},
               {"text", "725x1568 screenshot; tap coordinates are pixels of this image"}}}},
            {"isError", false}}},
      {"screenshot",
       std::string(
           R"({"status":"ok","data":{"format":"png","data":"QUJD","width":10,"height":20,"stale":true,"video_age_ms":4000,"warning":"video stale: wait"}})"),
       Json{{"content",
             {{{"type", "image"}, {"data", "QUJD"}, {"mimeType", "image/png"}},
              {{"type", "text"},
               {"text",
                "STALE: video stale: wait\n10x20 screenshot; tap coordinates are pixels of this "
                "image"}}}},
            {"isError", false}}},
      {"phone_audio", std::string(R"({"status":"ok","data":{"heard":"hello there"}})"),
       textOnly("hello there", false)},
      {"device_info",
       std::string(R"({"status":"ok","data":{"ap":"streaming","id":"aabbccddeeff"}})"
                   "\n"),
       textOnly(R"({"ap":"streaming","id":"aabbccddeeff"})", false)},
      {"swipe", std::string(R"({"status":"ok"})"), textOnly("", false)},
      {"tap",
       std::string(
           R"({"status":"error","error":"screen size unknown (no video yet): take a screenshot first"})"),
       textOnly("screen size unknown (no video yet): take a screenshot first", true)},
      {"tap", std::string("<html>"), textOnly("bad response from the daemon", true)},
      {"press_button",
       base::Result<std::string>(base::Error("daemon closed the connection (see x.log)")),
       textOnly("daemon closed the connection (see x.log)", true)},
  };
  for (const auto& c : cases) {
    McpServer s;
    s.call = [&](const base::Context&, const tapline::daemon::Request&,
                 const tapline::daemon::ProgressFn&) { return c.reply; };
    // Going through dump and parse compares the result as a client would read it, by value and
    // without regard to key order.
    EXPECT_EQ(Json::parse(s.callTool(c.tool, Json::object()).ToJson().dump()), c.want) << c.tool;
  }
}

TEST(McpOutcomeTest, ToolCallsBecomeTheseRequests) {
  ::unsetenv("TAPLINE_DEVICE");
  // Requests are compared as encoded text, so the order of fields and the form of numbers count: x
  // 10 must come out as 10.0. The max_size of 1568 is the default, so TAPLINE_MCP_MAX_SIZE has to
  // be unset here. In the longpress case aim is given but must not appear in the request.
  struct Case {
    std::string tool;
    Json args;
    std::string request;
  } cases[] = {
      {"screenshot", Json::object(), R"({"cmd":"screenshot","max_size":1568})"},
      {"tap",
       {{"x", 10}, {"y", 20.5}, {"count", 2}, {"aim", true}, {"strict", true}, {"device", "ab"}},
       R"({"cmd":"tap","device":"ab","pts":[10.0,20.5],"max_size":1568,"aim":true,"strict":true,"count":2})"},
      // Values of the wrong JSON type count as absent.
      {"tap",
       {{"x", "10"}, {"y", 3}, {"aim", "yes"}, {"count", 2.7}, {"device", 5}},
       R"({"cmd":"tap","pts":[0.0,3.0],"max_size":1568,"count":2})"},
      {"longpress",
       {{"x", 1}, {"y", 2}, {"duration_ms", 1500}, {"aim", true}},
       R"({"cmd":"longpress","pts":[1.0,2.0],"ms":1500,"max_size":1568})"},
      {"swipe",
       {{"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}},
       R"({"cmd":"swipe","pts":[1.0,2.0,3.0,4.0],"max_size":1568})"},
      {"type_text", {{"text", "ni hao"}}, R"({"cmd":"text","text":"ni hao","max_size":1568})"},
      {"press_key", {{"key", "cmd+a"}}, R"({"cmd":"keys","text":"cmd+a","max_size":1568})"},
      {"press_button", {{"button", "HOME"}}, R"({"cmd":"button","text":"HOME","max_size":1568})"},
      // Neither reads nor gives screen pixels.
      {"device_info", {{"device", "ab"}}, R"({"cmd":"info","device":"ab"})"},
      {"phone_audio", Json::object(), R"({"cmd":"listen"})"},
  };
  // Collects the tools that had a case, so a tool added to the table with a verb fails the check
  // at the end until it gets a case here.
  std::set<std::string> tried;
  for (const auto& c : cases) {
    McpServer s;
    std::string sent, verb;
    s.call = [&](const base::Context&, const tapline::daemon::Request& req,
                 const tapline::daemon::ProgressFn&) -> base::Result<std::string> {
      sent = req.Encode();
      verb = req.cmd;
      return std::string(R"({"status":"ok"})");
    };
    s.callTool(c.tool, c.args);
    EXPECT_EQ(sent, c.request) << c.tool;
    EXPECT_EQ(verb, tapline::app::findMcpTool(c.tool)->verb) << c.tool;
    tried.insert(c.tool);
  }
  for (const auto& t : tapline::app::mcpToolTable())
    if (!t.verb.empty()) EXPECT_TRUE(tried.count(t.name)) << t.name << " is not tried";
}

// tools/list shows the table as it is: each tool once, in order, every required
// argument among its properties.
TEST(McpToolTable, ListIsTheTable) {
  const auto& table = tapline::app::mcpToolTable();
  const auto& listed = tapline::app::mcpTools();
  // Stops the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(listed.size(), table.size());
  std::set<std::string> names;
  for (size_t i = 0; i < table.size(); i++) {
    const McpTool& t = table[i];
    EXPECT_TRUE(names.insert(t.name).second) << t.name << " twice";
    // Compares addresses: the lookup must return the table's own entry, not an equal copy.
    EXPECT_EQ(tapline::app::findMcpTool(t.name), &t);
    EXPECT_EQ(listed[i]["name"], t.name);
    for (const auto& r : t.required) EXPECT_TRUE(t.properties.contains(r)) << t.name << ": " << r;
    // A tool goes to the daemon or stays local, never both or neither.
    EXPECT_NE(t.verb.empty(), t.local == nullptr) << t.name;
    if (t.local) EXPECT_TRUE(t.fill == nullptr && t.shape == nullptr) << t.name;
  }
  // A near miss of "tap" finds nothing, so the lookup does not settle for a shared prefix.
  EXPECT_EQ(tapline::app::findMcpTool("tapp"), nullptr);
}

TEST(McpToolTable, LocalToolsNeverReachTheDaemon) {
  // Local tools really run here, so they get a scratch home to work in.
  testsupport::ScratchDir home{"mcp_table"};
  for (const McpTool& t : tapline::app::mcpToolTable()) {
    if (!t.local) continue;
    McpServer s;
    s.home = home.path().string();
    s.call = [&](const base::Context&, const tapline::daemon::Request& req,
                 const tapline::daemon::ProgressFn&) -> base::Result<std::string> {
      ADD_FAILURE() << t.name << " sent " << req.cmd;
      return base::Error("no");
    };
    s.callTool(t.name, Json::object());
  }
}

// The verbs the daemon must answer for these two layers: both tables, each once, sorted.
TEST(McpToolTable, DaemonVerbsSentAreThoseOfBothTables) {
  // A std::set drops duplicates and iterates in sorted order, which is the form daemonVerbsSent
  // must return.
  std::set<std::string> fromTables;
  for (const auto& t : tapline::app::mcpToolTable())
    if (!t.verb.empty()) fromTables.insert(t.verb);
  for (const auto& c : tapline::app::commands()) fromTables.insert(c.verbs.begin(), c.verbs.end());
  EXPECT_EQ(tapline::app::daemonVerbsSent(),
            std::vector<std::string>(fromTables.begin(), fromTables.end()));
}

TEST(McpOutcomeTest, RecallLimitAndMaxSize) {
  struct Case {
    Json args;
    long long want;
  } cases[] = {{Json::object(), 5},   {{{"limit", -1}}, 5},  {{{"limit", 0}}, 5},
               {{{"limit", "9"}}, 5}, {{{"limit", 2.9}}, 2}, {{{"limit", 12}}, 12}};
  // A limit that is missing, not a number, zero or negative becomes 5, and a fraction is cut
  // rather than rounded: 2.9 gives 2.
  for (const auto& c : cases) EXPECT_EQ(tapline::app::recallLimit(c.args), c.want) << c.args;

  struct Env {
    const char* value;
    long long want;
  } envs[] = {{nullptr, 1568}, {"0", 0}, {"1000", 1000}, {"-3", 1568}, {"big", 1568}};
  // "0" is a valid setting and stays 0, while a negative number or a word falls back to 1568. The
  // environment belongs to the whole process, so the variable is unset again after the loop.
  for (const auto& e : envs) {
    if (e.value)
      ::setenv("TAPLINE_MCP_MAX_SIZE", e.value, 1);
    else
      ::unsetenv("TAPLINE_MCP_MAX_SIZE");
    EXPECT_EQ(tapline::app::mcpMaxSize(), e.want) << (e.value ? e.value : "unset");
  }
  ::unsetenv("TAPLINE_MCP_MAX_SIZE");
}

TEST(McpOutcomeTest, HistoryToolReadsTheRunsFolder) {
  // The process id keeps test processes running side by side apart, and the removal clears what an
  // earlier process with the same id may have left.
  fs::path home = fs::temp_directory_path() / ("mcp_hist_" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  McpServer s;
  s.home = home.string();
  s.call = [](const base::Context&, const tapline::daemon::Request&,
              const tapline::daemon::ProgressFn&) -> base::Result<std::string> {
    ADD_FAILURE() << "the history tool must not reach the daemon";
    return base::Error("no");
  };
  // With no runs yet, list succeeds with an empty list, but show has nothing to show and is an
  // error.
  EXPECT_EQ(Json::parse(s.callTool("history", {{"action", "list"}}).ToJson().dump()),
            textOnly(R"({"runs":[]})", false));
  EXPECT_EQ(Json::parse(s.callTool("history", {{"action", "show"}}).ToJson().dump()),
            textOnly("no runs yet: actions and screenshots are recorded as they happen", true));
  fs::remove_all(home);
}

}  // namespace

namespace {

TEST(HistoryCommandTest, NewListShowAndUsage) {
  fs::path home = fs::temp_directory_path() / ("hist_cmd_" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  std::ostringstream out, err;
  std::istringstream in;
  // Runs one command in a fresh App and returns its exit code and parsed output. The output is
  // emptied first, since text left from the command before would break the parse.
  auto run = [&](std::vector<std::string> args) {
    out.str("");
    tapline::app::App a{&out,         &err, &in, -1, tapline::daemon::Client{home.string(), "x"},
                        home.string()};
    int code = a.Run(args);
    return std::make_pair(code, Json::parse(out.str()));
  };
  // The words after "new" are joined with spaces into the task, which the listing below gives back
  // as "open the mail".
  auto [code, made] = run({"history", "new", "open", "the", "mail"});
  ASSERT_EQ(code, 0) << made;
  EXPECT_EQ(made["data"]["message"], "new run started");
  std::string id = made["data"]["id"];

  auto [listed, list] = run({"history"});
  ASSERT_EQ(listed, 0);
  ASSERT_EQ(list["data"]["runs"].size(), 1u);
  EXPECT_EQ(list["data"]["runs"][0]["id"], id);
  EXPECT_EQ(list["data"]["runs"][0]["task"], "open the mail");
  EXPECT_EQ(list["data"]["runs"][0]["outcome"], "active");

  // "latest" is accepted in place of an id and must resolve to the run just made, which has no
  // steps yet.
  auto [shown, show] = run({"history", "show", "latest"});
  ASSERT_EQ(shown, 0);
  EXPECT_EQ(show["data"]["id"], id);
  EXPECT_EQ(show["data"]["steps"], Json::array());

  // An id that would climb out of the folder is refused by name, while an unknown subcommand or an
  // extra argument gets the usage line.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"history", "show", "../x"}, "bad run id \"../x\""},
      {{"history", "bogus"}, "usage: tapline history list | show RUN | new"},
      {{"history", "list", "extra"}, "usage: tapline history list | show RUN | new"},
  };
  for (const auto& c : cases) {
    auto [failed, reply] = run(c.args);
    EXPECT_EQ(failed, 1);
    // The whole reply is compared, so an error carries no fields besides status and error.
    EXPECT_EQ(reply, (Json{{"status", "error"}, {"error", c.error}}));
  }
  fs::remove_all(home);
}

}  // namespace
