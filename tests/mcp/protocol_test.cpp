// `tapline mcp` through its pipes: the JSON-RPC edges an AI client runs into.
// A stand-in daemon on the agent home's socket records the requests the tools
// send, so no board is needed.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"
#include "testsupport/fake_daemon.h"

namespace fs = std::filesystem;
using base::Json;

namespace {

// Answers every tool's request with "<cmd> done".
class FakeDaemon : public testsupport::FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& home) : testsupport::FakeDaemon(home, TAPLINE_VERSION) {
    setReplier([](const Json& req) {
      // A request that is not an object, or has no cmd, gets " done" instead of an exception. A
      // tap gets {"message":"tap done"}, the text a later test expects back from the tool.
      std::string cmd = req.is_object() ? req.value("cmd", std::string()) : std::string();
      return base::okEnvelope(Json{{"message", cmd + " done"}}) + "\n";
    });
  }
  std::vector<Json> requests() { return requestJson(); }
};

// Gives each test a fresh folder with its own home. session() covers the tests that can send all
// their input at once; the one about timing starts the process itself.
class McpProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test name separates
    // the tests within one. A folder left by an earlier process with the same id is removed first.
    root_ = fs::temp_directory_path() /
            ("mcp_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = (root_ / "home").string();
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(root_); }

  base::proc::Options options() const {
    base::proc::Options o;
    o.env = std::map<std::string, std::string>{
        {"TAPLINE_HOME", home_}, {"PATH", "/usr/bin:/bin"}, {"HOME", root_.string()}};
    return o;
  }

  // Feeds input to a fresh `tapline mcp` and returns its reply lines as JSON.
  std::vector<Json> session(const std::string& input, int* exitCode = nullptr) {
    auto r = base::proc::run(base::Context::background(), TAPLINE_BIN, {"mcp"}, input,
                             std::chrono::seconds(60), options());
    EXPECT_TRUE(r.ok());
    // EXPECT does not leave the function, so this return keeps the failed result from being read.
    // The caller's exit code then keeps its initial value.
    if (!r.ok()) return {};
    if (exitCode) *exitCode = r->exitCode;
    std::vector<Json> replies;
    for (auto& line : base::split(r->out, "\n")) {
      // The newline after the last reply leaves an empty piece at the end of the split.
      if (line.empty()) continue;
      auto j = base::parseJson(line);
      // Standard output may carry JSON lines alone. Other text fails the test, but the remaining
      // replies are still collected.
      EXPECT_TRUE(j) << line;
      if (j) replies.push_back(*j);
    }
    return replies;
  }

  fs::path root_;
  std::string home_;
};

Json call(int id, const std::string& name, const Json& args) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", args}}}};
}
Json textResult(const std::string& text, bool isError) {
  // The extra braces around the text part make content an array with one object; with one pair
  // fewer the JSON library would build a plain object.
  return Json{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", isError}};
}

TEST_F(McpProtocol, EdgeCases) {
  FakeDaemon daemon(home_);
  // Expected four times by the "parse errors" case: for text that is not JSON, for the empty line,
  // for an array, and for a request whose jsonrpc is the number 2. The id is null even for the
  // last, which carries id 1.
  const Json parseError =
      Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  // 3 << 20 is 3,145,728 bytes, all on one input line, to show that a long message is neither cut
  // nor split.
  const std::string big(3 << 20, 'x');
  struct Case {
    std::string name;
    std::string input;
    // Left empty by "no version asked", whose replies are checked field by field in the loop.
    std::vector<Json> want;  // the replies, in order
  } cases[] = {
      {"version echoed",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
       "\n",
       {Json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"result",
              {{"protocolVersion", "2024-11-05"},
               {"capabilities", {{"tools", Json::object()}}},
               {"serverInfo", {{"name", "tapline"}, {"version", TAPLINE_VERSION}}},
               {"instructions",
                "Drives a real iPhone through a Tapline board. Loop: screenshot, "
                "decide, one action, screenshot again."}}}}}},
      {"no version asked",
       R"({"jsonrpc":"2.0","id":"a","method":"initialize"})"
       "\n"
       R"({"jsonrpc":"2.0","id":null,"method":"initialize","params":{"protocolVersion":""}})"
       "\n",
       {}},
      {"notification unanswered",
       R"({"jsonrpc":"2.0","method":"tools/list"})"
       "\n"
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n"
       R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
       "\n",
       {Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}}},
      {"unknown tool",
       call(2, "nope", Json::object()).dump() + "\n",
       {Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", textResult("unknown tool nope", true)}}}},
      {"recall from an empty memory (limit -1 means the default)",
       call(3, "memory_recall", {{"query", "tea"}, {"limit", -1}}).dump() + "\n",
       {Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", textResult(R"({"memories":[]})", false)}}}},
      {"parse errors",
       "not json\n\n[1]\n"
       R"({"jsonrpc":2,"id":1,"method":"ping"})"
       "\n",
       {parseError, parseError, parseError, parseError}},
      {"params that do not decode",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1]})"
       "\n",
       {Json{{"jsonrpc", "2.0"},
             {"id", 4},
             {"error",
              {{"code", -32602},
               {"message", "params: expected an object with name and arguments"}}}}}},
      {"method not found",
       R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})"
       "\n",
       {Json{{"jsonrpc", "2.0"},
             {"id", 5},
             {"error", {{"code", -32601}, {"message", "method not found: resources/list"}}}}}},
      {"a 3 MiB line, then a last line without newline",
       R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"pad":")" + big + "\"}}\n" +
           R"({"jsonrpc":"2.0","id":9,"method":"ping"})",
       {Json{{"jsonrpc", "2.0"}, {"id", 8}, {"result", Json::object()}},
        Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int code = -1;
    // Each case gets a new process, so an initialize in one cannot affect the next.
    auto got = session(c.input, &code);
    EXPECT_EQ(code, 0);  // end of input ends the server normally
    if (c.name == "no version asked") {
      ASSERT_EQ(got.size(), 2u);
      // The id comes back with its own type, here a string. A request whose id is null is answered
      // as well, unlike one with no id at all, which is a notification.
      EXPECT_EQ(got[0]["id"], "a");
      EXPECT_EQ(got[0]["result"]["protocolVersion"], "2025-06-18");
      // contains() has to come first: [] on a missing key adds a null, and is_null() alone would
      // then accept a reply without an id.
      EXPECT_TRUE(got[1].contains("id") && got[1]["id"].is_null());
      // An empty protocolVersion gets the same default as a missing one.
      EXPECT_EQ(got[1]["result"]["protocolVersion"], "2025-06-18");
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
  // Counted after the last case. A daemon is listening throughout, so a request sent by mistake
  // would be recorded.
  EXPECT_TRUE(daemon.requests().empty()) << "local tools and protocol errors reach no daemon";
}

TEST_F(McpProtocol, ArgumentsOfTheWrongTypeCountAsZero) {
  FakeDaemon daemon(home_);
  std::string input =
      call(1, "tap", {{"x", "100"}, {"y", 200}, {"aim", "yes"}, {"count", 2.9}}).dump() + "\n" +
      call(2, "longpress", {{"x", 10.5}, {"y", 20}, {"duration_ms", 1500.7}}).dump() + "\n" +
      call(3, "press_key", {{"key", "CMD+A"}, {"device", "eeff"}}).dump() + "\n" +
      call(4, "type_text", {{"text", 12}}).dump() + "\n";
  auto got = session(input);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["result"], textResult(R"({"message":"tap done"})", false));
  auto reqs = daemon.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // x is a string and becomes 0, the count 2.9 is cut to 2, and aim, which is not a boolean, is
  // left out. max_size is added to each request although no call gives it.
  EXPECT_EQ(reqs[0], Json::parse(R"({"cmd":"tap","pts":[0,200],"count":2,"max_size":1568})"));
  // Coordinates keep their fraction, so 10.5 stays, while the duration 1500.7 is cut to 1500 and
  // sent as ms.
  EXPECT_EQ(reqs[1],
            Json::parse(R"({"cmd":"longpress","pts":[10.5,20],"ms":1500,"max_size":1568})"));
  // The key combination travels as text under the command "keys", and device is passed on because
  // this call names one.
  EXPECT_EQ(reqs[2],
            Json::parse(R"({"cmd":"keys","device":"eeff","text":"CMD+A","max_size":1568})"));
  // The number 12 counts as no text, and the field is then missing from the request, not sent
  // empty.
  EXPECT_EQ(reqs[3], Json::parse(R"({"cmd":"text","max_size":1568})"));
}

TEST_F(McpProtocol, AnswersEachMessageBeforeTheNextArrives) {
  // session() could not show this: it hands over the whole input and reads the replies after the
  // process has ended.
  auto child = base::proc::Child::start(TAPLINE_BIN, {"mcp"}, options());
  ASSERT_TRUE(child.ok());
  auto& c = **child;
  // Before initialize, with input still open: the error comes at once.
  ASSERT_TRUE(base::writeAll(c.stdinFd(), R"({"jsonrpc":"2.0","id":1,"method":"bogus"})"
                                          "\n")
                  .ok());
  // Waits at most ten seconds, so a server that holds its answer until the end of input fails
  // here; readLine() alone would block with it.
  pollfd p{c.stdoutFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no reply while the input stays open";
  auto line = base::readLine(c.stdoutFd(), SIZE_MAX);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(
      *base::parseJson(*line),
      Json::parse(
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: bogus"}})"));
  // Must come before wait(): the server ends when its input does, and with the pipe still open
  // both sides would wait for each other.
  c.closeStdin();
  EXPECT_EQ(c.wait(), 0);
}

TEST_F(McpProtocol, ADaemonThatCannotStartIsAToolError) {
  // daemon.log taken by a folder: the daemon cannot be given its log.
  fs::create_directories(fs::path(home_) / "daemon.log");
  auto got = session(call(1, "screenshot", Json::object()).dump() + "\n");
  ASSERT_EQ(got.size(), 1u);
  // The failure arrives as a normal result with isError set, not as a JSON-RPC error.
  EXPECT_EQ(got[0]["result"],
            textResult("start daemon: open " + home_ + "/daemon.log: Is a directory", true));
}

TEST_F(McpProtocol, ToolsListHasTheFifteenToolsInOrder) {
  auto got = session(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                     "\n");
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> names;
  for (auto& t : got[0]["result"]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object());
    // A tool without required arguments may omit the list: [] then yields null, and the loop runs
    // zero times.
    for (auto& r : t["inputSchema"]["required"])
      EXPECT_TRUE(t["inputSchema"]["properties"].contains(r));
  }
  // The order is part of the check, and the lookups below depend on it: index 1 is tap and index 6
  // is press_button.
  EXPECT_EQ(names, (std::vector<std::string>{"screenshot", "tap", "longpress", "swipe", "type_text",
                                             "press_key", "press_button", "device_info",
                                             "phone_audio", "history", "intent_list", "intent_show",
                                             "intent_save", "memory_recall", "memory_add"}));
  auto& tap = got[0]["result"]["tools"][1]["inputSchema"];
  EXPECT_EQ(
      tap["properties"]["count"],
      Json::parse(
          R"j({"type":"integer","description":"taps in a row at the point; 2 is a double tap (default 1)"})j"));
  EXPECT_EQ(got[0]["result"]["tools"][6]["inputSchema"]["properties"]["button"],
            Json::parse(R"({"type":"string","enum":["HOME"]})"));
}

}  // namespace
