// The MCP server as a client meets it over its standard input and output: tool
// calls run one after another while ping and cancellations are taken at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <streambuf>
#include <string>
#include <thread>

#include "base/json.h"
#include "tapline/app/mcp.h"

namespace {

using base::Json;
using tapline::app::McpServer;

// An output stream onto a descriptor, as the program's standard output is.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int overflow(int c) override {
    if (c == EOF) return 0;
    char ch = static_cast<char>(c);
    return ::write(fd_, &ch, 1) == 1 ? c : EOF;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w <= 0) return done;
      done += w;
    }
    return done;
  }

 private:
  int fd_;
};

// Serve on a pair of pipes in a thread of its own: the test writes request lines
// and reads reply lines as they come.
class Session {
 public:
  explicit Session(McpServer& server) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    serving_ = std::thread([this, &server] {
      FdBuf buf(out_[1]);
      std::ostream out(&buf);
      server.Serve(in_[0], out);
      ::close(out_[1]);
    });
  }
  ~Session() {
    close();
    if (serving_.joinable()) serving_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // End of input: Serve finishes what is queued and returns.
  void close() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // The next reply, parsed; null at the end of output. A reply that never comes
  // fails the test after a minute instead of hanging it.
  Json next() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return Json::parse(line);
      }
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) {
        ADD_FAILURE() << "no reply within a minute";
        return nullptr;
      }
      char buf[4096];
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return nullptr;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string pending_;
  std::thread serving_;
};

std::string call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{"x":1,"y":2}}})";
}
std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + R"(,"reason":"timed out"}})";
}
const std::string kOk = R"({"status":"ok","data":{"message":"tap done"}})";

std::string typeWithToken(int id, const std::string& token) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"_meta":{"progressToken":)" + token +
         R"(},"name":"type_text","arguments":{"text":"abc"}}})";
}

TEST(McpSession, PingIsAnsweredWhileAToolCallRuns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  McpServer server;
  server.call = [&](const base::Context&, const tapline::daemon::Request&,
                    const tapline::daemon::ProgressFn&) -> base::Result<std::string> {
    released.wait();
    return kOk;
  };
  Session s(server);
  s.send(call(1, "tap"));
  s.send(ping(2));
  EXPECT_EQ(s.next()["id"], 2);
  release.set_value();
  Json done = s.next();
  EXPECT_EQ(done["id"], 1);
  EXPECT_EQ(done["result"]["isError"], false);
}

TEST(McpSession, ACancelledCallIsStoppedAndNotAnswered) {
  std::promise<void> started;
  std::atomic<bool> sawCancel{false};
  McpServer server;
  server.call = [&](const base::Context& ctx, const tapline::daemon::Request&,
                    const tapline::daemon::ProgressFn&) -> base::Result<std::string> {
    started.set_value();
    ctx.wait();  // as the daemon client does: the call ends when the context does
    sawCancel = ctx.done();
    return *ctx.err();
  };
  Session s(server);
  s.send(call(5, "type_text"));
  started.get_future().wait();
  s.send(cancel(5));
  s.send(ping(6));
  EXPECT_EQ(s.next()["id"], 6);
  s.close();
  EXPECT_EQ(s.next(), nullptr) << "the cancelled call was answered";
  EXPECT_TRUE(sawCancel);
}

// Calls keep their order; one cancelled while it waits for the one before never
// reaches the daemon.
TEST(McpSession, ACallCancelledBeforeItStartsNeverRuns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> sent;
  McpServer server;
  server.call = [&](const base::Context&, const tapline::daemon::Request& req,
                    const tapline::daemon::ProgressFn&) -> base::Result<std::string> {
    sent.push_back(req.cmd);
    if (sent.size() == 1) released.wait();
    return kOk;
  };
  Session s(server);
  s.send(call(1, "tap"));
  s.send(call(2, "swipe"));
  s.send(call(3, "longpress"));
  s.send(cancel(2));
  s.send(ping(4));
  EXPECT_EQ(s.next()["id"], 4);  // the cancellation was taken before this answer
  release.set_value();
  EXPECT_EQ(s.next()["id"], 1);
  EXPECT_EQ(s.next()["id"], 3);
  s.close();
  EXPECT_EQ(s.next(), nullptr);
  EXPECT_EQ(sent, (std::vector<std::string>{"tap", "longpress"}));
}

// With a progress token the daemon's progress becomes notifications/progress,
// in order and before the reply, echoing the token as it came; without one the
// call asks for none.
TEST(McpSession, ProgressGoesOutAsNotificationsBeforeTheReply) {
  McpServer server;
  std::vector<bool> asked;
  server.call = [&](const base::Context&, const tapline::daemon::Request&,
                    const tapline::daemon::ProgressFn& onProgress) -> base::Result<std::string> {
    asked.push_back(static_cast<bool>(onProgress));
    if (onProgress) {
      onProgress({.done = 160, .total = 400});
      onProgress({.done = 400, .total = 400});
    }
    return std::string(R"({"status":"ok","data":{"message":"text done"}})");
  };
  Session s(server);
  struct Case {
    int id;
    std::string token;  // as sent: a string or a number
  } cases[] = {{1, R"("tok-1")"}, {2, "7"}};
  for (const auto& c : cases) {
    s.send(typeWithToken(c.id, c.token));
    for (long long done : {160, 400}) {
      Json n = s.next();
      EXPECT_EQ(n["method"], "notifications/progress") << n.dump();
      EXPECT_FALSE(n.contains("id")) << n.dump();
      EXPECT_EQ(n["params"]["progressToken"], Json::parse(c.token)) << n.dump();
      EXPECT_EQ(n["params"]["progress"], done);
      EXPECT_EQ(n["params"]["total"], 400);
      EXPECT_EQ(n["params"]["message"], "typed " + std::to_string(done) + " of 400 characters");
    }
    Json done = s.next();
    EXPECT_EQ(done["id"], c.id);
    EXPECT_EQ(done["result"]["isError"], false);
  }
  s.send(call(3, "type_text"));
  EXPECT_EQ(s.next()["id"], 3) << "no progress without a token";
  s.close();
  EXPECT_EQ(s.next(), nullptr);
  EXPECT_EQ(asked, (std::vector<bool>{true, true, false}));
}

// Once the client cancels a call it hears nothing more of it: progress the
// daemon still reports is not passed on.
TEST(McpSession, ACancelledCallSendsNoMoreProgress) {
  std::promise<void> started;
  McpServer server;
  server.call = [&](const base::Context& ctx, const tapline::daemon::Request&,
                    const tapline::daemon::ProgressFn& onProgress) -> base::Result<std::string> {
    onProgress({.done = 160, .total = 400});
    started.set_value();
    ctx.wait();
    onProgress({.done = 320, .total = 400});
    return *ctx.err();
  };
  Session s(server);
  s.send(typeWithToken(5, R"("t")"));
  started.get_future().wait();
  EXPECT_EQ(s.next()["params"]["progress"], 160);
  s.send(cancel(5));
  s.send(ping(6));
  EXPECT_EQ(s.next()["id"], 6);
  s.close();
  EXPECT_EQ(s.next(), nullptr) << "progress or a reply came after the cancellation";
}

}  // namespace
