// Hostile files and lines given to the real binary: nesting that would exhaust
// the stack when copied, and files that never end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child that dies mid-input must fail the test, not end it by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  }

  base::proc::Output run(const std::vector<std::string>& args, const std::string& input = "") {
    base::proc::Options o;
    o.extraEnv = {{"TAPLINE_HOME", (root_.path() / "home").string()}};
    o.pipeStderr = true;
    auto r = base::proc::run(base::Context::background(), TAPLINE_BIN, args, input,
                             std::chrono::seconds(120), o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : base::proc::Output{};
  }

  static std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  }

  testsupport::ScratchDir root_{"hostile"};
};

}  // namespace

TEST_F(HostileInput, IntentImportOfDeepNestingIsRefusedWithAnError) {
  std::string path = (root_.path() / "deep.intent").string();
  std::ofstream(path) << R"({"format": 1, "intents": [{"prompt": "p", "later": )" +
                             nested(160000) + "}]}";
  ASSERT_GT(fs::file_size(path), 320'000u);
  auto r = run({"intent", "import", path});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(base::trimSpace(r.out), base::errorEnvelope("this isn't an Tapline intent file"));
}

TEST_F(HostileInput, ImportsOfANeverEndingFileStopAtTheLimit) {
  for (const char* what : {"intent", "memory"}) {
    auto r = run({what, "import", "/dev/zero"});
    EXPECT_EQ(r.exitCode, 1) << what << ": " << r.err;
    EXPECT_EQ(base::trimSpace(r.out), base::errorEnvelope("this file is too large")) << what;
  }
}

// Each deep line is not a message the server can take: it gets the parse error,
// and the server keeps answering the lines after it.
TEST_F(HostileInput, McpAnswersDeepLinesWithAParseErrorAndCarriesOn) {
  const std::string deep = nested(200000);
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + deep + "}",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"history","arguments":{"x":)" +
          deep + "}}}",
  };
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  input += R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";
  auto r = run({"mcp"}, input);
  EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
  auto got = base::split(base::trimSpace(r.out), "\n");
  const std::string parseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  ASSERT_EQ(got.size(), 4u) << r.out.substr(0, 2000);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(got[i], parseError) << "line " << i + 1;
  EXPECT_EQ(got[3], R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

// Another user's folder or socket could receive what the client sends (Wi-Fi
// passwords among it). Giving them to another user needs root.
TEST_F(HostileInput, AHomeOrSocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  fs::path theirs = root_.path() / "home";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto r = run({"net", "join", "Home", "hunter2pass"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(base::trimSpace(r.out),
            base::errorEnvelope("agent home " + theirs.string() +
                                " belongs to another user (uid 65534); set TAPLINE_HOME to a "
                                "folder of your own"));

  // Our own home, with a socket someone else put there.
  ASSERT_EQ(::chown(theirs.c_str(), ::geteuid(), ::getegid()), 0);
  std::string sock = (theirs / "daemon.sock").string();
  auto listener = base::listenUnix(sock);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  ASSERT_EQ(::chown(sock.c_str(), 65534, 65534), 0);
  r = run({"net", "join", "Home", "hunter2pass"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(base::trimSpace(r.out),
            base::errorEnvelope("daemon socket " + sock +
                                " belongs to another user (uid 65534); remove it, or use an agent "
                                "home of your own"));
  // Nobody knocked on the foreign socket.
  ASSERT_EQ(::fcntl(listener->get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_LT(::accept(listener->get(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
}
