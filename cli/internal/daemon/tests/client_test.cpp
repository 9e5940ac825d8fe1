// The client's side of cancelling: a call whose context ends stops waiting for
// the daemon and hangs up (the daemon stops a request whose client hung up).

#include "tapline/daemon/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>
#include <vector>

#include "testsupport/fake_daemon.h"
#include "testsupport/scratch_dir.h"

namespace tapline::daemon {
namespace {

TEST(ClientCancel, AnEndedContextStopsTheCall) {
  // Made before the daemon, so that they outlive its thread.
  std::promise<void> entered, callReturned;
  auto returned = callReturned.get_future().share();
  testsupport::ScratchDir home("client_cancel");
  testsupport::FakeDaemon daemon(home.path().string(), "v1");
  daemon.setReplier([&entered, returned](const base::Json&) {
    entered.set_value();
    returned.wait();
    return std::string("{\"status\":\"ok\"}\n");
  });

  Client client{home.path().string(), "v1"};
  auto ctx = base::Context::background().withCancel();
  auto enteredFuture = entered.get_future();
  std::thread canceller([&] {
    enteredFuture.wait();  // the daemon holds the request now
    ctx.cancel();
  });
  auto reply = client.Call(Request{.cmd = "text", .text = "a long text"}, ctx);
  callReturned.set_value();
  canceller.join();

  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().is(base::ErrorKind::kCanceled)) << reply.error().message();
}

TEST(ClientCancel, AContextEndedBeforehandSendsNothing) {
  testsupport::ScratchDir home("client_cancel");
  testsupport::FakeDaemon daemon(home.path().string(), "v1");
  Client client{home.path().string(), "v1"};
  auto ctx = base::Context::background().withCancel();
  ctx.cancel();
  auto reply = client.Call(Request{.cmd = "tap", .pts = {1, 2}}, ctx);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().is(base::ErrorKind::kCanceled));
  EXPECT_TRUE(daemon.requests().empty());
}

// A call that asks for progress hands each progress line to its hook and
// returns the reply after them; the request says that it asked.
TEST(ClientProgress, ProgressLinesComeBeforeTheReply) {
  testsupport::ScratchDir home("client_progress");
  testsupport::FakeDaemon daemon(home.path().string(), "v1");
  daemon.setReplier([](const base::Json&) {
    return std::string(R"({"progress":{"done":160,"total":200}})"
                       "\n"
                       R"({"progress":{"done":200,"total":200}})"
                       "\n"
                       R"({"status":"ok","data":{"message":"text done"}})"
                       "\n");
  });
  Client client{home.path().string(), "v1"};
  std::vector<long long> done;
  auto reply =
      client.Call(Request{.cmd = "text", .text = std::string(200, 'a')},
                  base::Context::background(), [&](const Progress& p) { done.push_back(p.done); });
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "{\"status\":\"ok\",\"data\":{\"message\":\"text done\"}}\n");
  EXPECT_EQ(done, (std::vector<long long>{160, 200}));
  auto sent = daemon.requestJson();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().value("progress", false), true);
}

}  // namespace
}  // namespace tapline::daemon
