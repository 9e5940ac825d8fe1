/*
 * Runs a daemon server inside the test process and talks to it over the socket in a temporary
 * folder. The fixture listens first, then serves on a background thread, so tests act as clients
 * from the main thread. Requests go through Client, or as raw bytes where the input must be
 * malformed. A fake radio that blocks until cancelled makes a long request observable. The tests
 * of the listening socket and of log rotation need no server and use their own folders.
 */
#include "tapline/daemon/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "tapline/daemon/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tapline::daemon;

namespace {

// Radio that never finds anything: a scan waits until its request is cancelled.
class WaitingTransport : public tapline::ble::Transport {
 public:
  // Atomic because the server's side raises the counters while the test thread polls them.
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};

  base::Result<std::shared_ptr<tapline::proto::Link>> Connect(const base::Context&,
                                                              const tapline::ble::Found&) override {
    return base::Error("no board");
  }
  // Ignores the duration it is given and ends only through the context. The first counter rises
  // before the block and the second after it, so a test can tell a scan in progress from one that
  // was cancelled.
  base::Result<std::vector<tapline::ble::Found>> Scan(const base::Context& ctx,
                                                      std::chrono::milliseconds) override {
    waiting++;
    ctx.wait();
    cancelled++;
    return base::Error("scan cancelled");
  }
};

class ServerTest : public ::testing::Test {
 protected:
  // The server's fields are filled in before the thread starts, since Serve reads them from there.
  // Listening happens here rather than in the thread, so a client can connect as soon as SetUp
  // returns.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("srv_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_.Transport = radio_;
    server_.Config = *tapline::config::Config::LoadFrom(dir_.string());
    server_.Dir = dir_.string();
    server_.Version = "test-1";
    auto l = Listen(dir_.string());
    ASSERT_TRUE(l.ok()) << l.error().message();
    serving_ = std::async(std::launch::async, [this, fd = std::move(*l)]() mutable {
      return server_.Serve(std::move(fd));
    });
    client_ = Client{dir_.string(), "test-1"};
  }
  // Serve uses the fixture's members, so it must return before they go away. The future is not
  // valid when SetUp failed early or the test has already called get().
  void TearDown() override {
    server_.Stop();
    if (serving_.valid()) serving_.wait();
    fs::remove_all(dir_);
  }

  // Bypasses the client's encoding. An empty result means that the connection was closed without a
  // reply.
  std::string raw(const std::string& bytes) {
    auto fd = client_.dial();
    EXPECT_TRUE(fd.ok());
    EXPECT_TRUE(base::writeAll(fd->get(), bytes).ok());
    return *base::readLine(fd->get(), SIZE_MAX);
  }

  fs::path dir_;
  Server server_;
  std::shared_ptr<WaitingTransport> radio_ = std::make_shared<WaitingTransport>();
  std::future<base::Status> serving_;
  Client client_;
};

TEST_F(ServerTest, VersionStopAndMalformedRequests) {
  EXPECT_EQ(*client_.roundTrip(Request{.cmd = "version"}), "{\"status\":\"ok\",\"data\":{\"version\":\"test-1\"}}\n");
  // No newline needed after the object.
  EXPECT_EQ(raw(R"({"cmd":"version"})"), "{\"status\":\"ok\",\"data\":{\"version\":\"test-1\"}}\n");
  // Malformed requests are closed without a reply.
  EXPECT_EQ(raw("not json\n"), "");
  // Well-formed JSON with a wrongly typed command is treated like text that is not JSON.
  EXPECT_EQ(raw("{\"cmd\":5}\n"), "");
  EXPECT_EQ(*client_.roundTrip(Request{.cmd = "stop"}),
            "{\"status\":\"ok\",\"data\":{\"message\":\"daemon stopping\"}}\n");
  // The bounded wait turns a missing stop into a failure here.
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving_.get().ok());
}

TEST_F(ServerTest, SecondListenRefusedWhileRunning) {
  auto second = Listen(dir_.string());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "a daemon is already running");
}

TEST_F(ServerTest, ClientHangingUpCancelsItsRequest) {
  auto fd = client_.dial();
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(base::writeAll(fd->get(), Request{.cmd = "info"}.Encode() + "\n").ok());
  // Polls for at most 200 × 5 ms, about one second.
  for (int i = 0; i < 200 && radio_->waiting == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(radio_->waiting, 1);
  EXPECT_EQ(radio_->cancelled, 0);
  // Other requests are served meanwhile.
  EXPECT_TRUE(client_.roundTrip(Request{.cmd = "version"}).ok());
  fd->reset();  // hang up
  for (int i = 0; i < 200 && radio_->cancelled == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(radio_->cancelled, 1);
}

// A socket file outlives its descriptor, so its presence alone must not count as a running daemon.
TEST(Listen, RemovesStaleSocketFile) {
  auto dir = fs::temp_directory_path() / ("stale_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto l = Listen(dir.string());  // listening, then closed without removing the file
    ASSERT_TRUE(l.ok());
  }
  ASSERT_TRUE(fs::exists(dir / "daemon.sock"));
  EXPECT_TRUE(Listen(dir.string()).ok());
  fs::remove_all(dir);
}

TEST(RotateLog, ShiftsOldLogsAndKeepsThree) {
  auto dir = fs::temp_directory_path() / ("rot_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto p = [&](const char* n) { return (dir / n).string(); };
  auto put = [&](const char* n, size_t size) { base::writeFileAtomic(p(n), std::string(size, 'x')).ok(); };
  put("daemon.log", 10);
  rotateLog(p("daemon.log"), 1 << 20, 3);
  EXPECT_TRUE(fs::exists(p("daemon.log")));  // small: untouched
  // Exactly the limit already rotates. The sizes 1, 2 and 3 identify each old file after the
  // shift.
  put("daemon.log", 1 << 20);
  put("daemon.1.log", 1);
  put("daemon.2.log", 2);
  put("daemon.3.log", 3);
  rotateLog(p("daemon.log"), 1 << 20, 3);
  EXPECT_FALSE(fs::exists(p("daemon.log")));
  EXPECT_EQ(fs::file_size(p("daemon.1.log")), 1u << 20);
  EXPECT_EQ(fs::file_size(p("daemon.2.log")), 1u);
  EXPECT_EQ(fs::file_size(p("daemon.3.log")), 2u);  // the old third is gone
  fs::remove_all(dir);
}

}  // namespace
