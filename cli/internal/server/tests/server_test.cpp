#include "tapline/server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "tapline/daemon/client.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tapline::server;
using tapline::daemon::Client;
using tapline::daemon::rotateLog;

namespace {

// Radio that never finds anything: a scan waits until its request is cancelled.
class WaitingTransport : public tapline::carrier::Transport {
 public:
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};

  base::Result<std::shared_ptr<tapline::proto::Link>> Connect(const base::Context&,
                                                              const tapline::carrier::Found&) override {
    return base::Error("no board");
  }
  base::Result<std::vector<tapline::carrier::Found>> Scan(const base::Context& ctx,
                                                      std::chrono::milliseconds) override {
    waiting++;
    ctx.wait();
    cancelled++;
    return base::Error("scan cancelled");
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Transport = radio_;
    server_.Config = *tapline::config::Config::LoadFrom(dir_.path().string());
    server_.Dir = dir_.path().string();
    server_.Version = "test-1";
    auto l = Listen(dir_.path().string());
    ASSERT_TRUE(l.ok()) << l.error().message();
    serving_ = std::async(std::launch::async, [this, fd = std::move(*l)]() mutable {
      return server_.Serve(std::move(fd));
    });
    client_ = Client{dir_.path().string(), "test-1"};
  }
  void TearDown() override {
    server_.Stop();
    if (serving_.valid()) serving_.wait();
  }

  std::string raw(const std::string& bytes) {
    auto fd = client_.dial();
    EXPECT_TRUE(fd.ok());
    EXPECT_TRUE(base::writeAll(fd->get(), bytes).ok());
    return *base::readLine(fd->get(), SIZE_MAX);
  }

  testsupport::ScratchDir dir_{"srv"};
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
  EXPECT_EQ(raw("{\"cmd\":5}\n"), "");
  EXPECT_EQ(*client_.roundTrip(Request{.cmd = "stop"}),
            "{\"status\":\"ok\",\"data\":{\"message\":\"daemon stopping\"}}\n");
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving_.get().ok());
}

TEST_F(ServerTest, SecondListenRefusedWhileRunning) {
  auto second = Listen(dir_.path().string());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "a daemon is already running");
}

TEST_F(ServerTest, ClientHangingUpCancelsItsRequest) {
  auto fd = client_.dial();
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(base::writeAll(fd->get(), Request{.cmd = "info"}.Encode() + "\n").ok());
  for (int i = 0; i < 6000 && radio_->waiting == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(radio_->waiting, 1);
  EXPECT_EQ(radio_->cancelled, 0);
  // Other requests are served meanwhile.
  EXPECT_TRUE(client_.roundTrip(Request{.cmd = "version"}).ok());
  fd->reset();  // hang up
  for (int i = 0; i < 6000 && radio_->cancelled == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(radio_->cancelled, 1);
}

// What the MCP server does when its client cancels a tool call: the daemon client
// hangs up, and the daemon stops the request.
TEST_F(ServerTest, ACancelledCallHangsUpAndCancelsItsRequest) {
  auto ctx = base::Context::background().withCancel();
  auto call = std::async(std::launch::async, [&] { return client_.Call(Request{.cmd = "info"}, ctx); });
  for (int i = 0; i < 6000 && radio_->waiting == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(radio_->waiting, 1);
  ctx.cancel();
  auto reply = call.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().is(base::ErrorKind::kCanceled)) << reply.error().message();
  for (int i = 0; i < 6000 && radio_->cancelled == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(radio_->cancelled, 1);
}

// Connects an already created socket (so that no new descriptor is needed).
bool connectTo(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The first line the daemon sends, waiting at most two seconds.
std::string replyWithin2s(int fd) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto line = base::readLine(fd, 4096);
  return line.ok() ? *line : "read failed: " + line.error().message();
}

class CappedServerTest : public ServerTest {
 protected:
  void SetUp() override {
    server_.MaxClients = 4;
    ServerTest::SetUp();
  }
};

// Idle clients fill the cap; the next one is told so at once, and room is
// made as soon as one of them leaves.
TEST_F(CappedServerTest, ClientsBeyondTheCapAreTurnedAwayWithAReason) {
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 4; i++) {
    auto fd = client_.dial();
    ASSERT_TRUE(fd.ok());
    idle.push_back(std::move(*fd));
  }
  auto excess = client_.dial();
  ASSERT_TRUE(excess.ok());
  EXPECT_EQ(
      replyWithin2s(excess->get()),
      "{\"status\":\"error\",\"error\":\"daemon busy: 4 clients connected at once; try again\"}\n");
  EXPECT_EQ(serving_.wait_for(0s), std::future_status::timeout);

  idle.pop_back();
  bool served = false;
  for (int i = 0; i < 200 && !served; i++) {
    auto v = client_.roundTrip(Request{.cmd = "version"});
    served = v.ok() && v->find("test-1") != std::string::npos;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// Clients that connect and never send a request are dropped after the request
// deadline: they cannot hold every place for ever.
class SilentClientsTest : public ServerTest {
 protected:
  void SetUp() override {
    server_.MaxClients = 4;
    server_.RequestLimit = 200ms;
    ServerTest::SetUp();
  }
};

TEST_F(SilentClientsTest, ClientsThatNeverAskAreDroppedAndTheirPlacesFreed) {
  std::vector<base::UniqueFd> silent;
  for (int i = 0; i < 4; i++) {
    auto fd = client_.dial();
    ASSERT_TRUE(fd.ok());
    silent.push_back(std::move(*fd));
  }
  // Each is closed without a word (waiting up to 10 s for it on a busy machine).
  for (auto& fd : silent) {
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto line = base::readLine(fd.get(), 4096);
    ASSERT_TRUE(line.ok()) << "still open: " << line.error().message();
    EXPECT_EQ(*line, "");
  }
  auto v = client_.roundTrip(Request{.cmd = "version"});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "{\"status\":\"ok\",\"data\":{\"version\":\"test-1\"}}\n");
}

// A connection that never sent a request does not count as activity: the idle
// time-out ends the daemon all the same.
class IdleServerTest : public ServerTest {
 protected:
  void SetUp() override {
    server_.Idle = 100ms;
    server_.IdleCheck = 20ms;
    server_.RequestLimit = std::chrono::hours(1);  // only the idle rule can end this wait
    ServerTest::SetUp();
  }
};

TEST_F(IdleServerTest, ASilentConnectionDoesNotKeepTheDaemonAlive) {
  auto silent = client_.dial();
  ASSERT_TRUE(silent.ok());
  bool exited = serving_.wait_for(30s) == std::future_status::ready;
  silent->reset();  // lets its handler go, so that the server can be destroyed
  ASSERT_TRUE(exited) << "a silent connection kept the daemon alive";
  EXPECT_TRUE(serving_.get().ok());
}

// A request over the daemon's limit is answered, not dropped mid-write.
TEST_F(ServerTest, RequestOverTheLimitIsAnsweredTooLarge) {
  Request big{.cmd = "text", .text = std::string(2 << 20, 'a')};
  auto reply = client_.roundTrip(big);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, Response::Fail(kRequestTooLarge).Encode() + "\n");
  EXPECT_NE(reply->find("request too large"), std::string::npos);
  // The daemon serves on.
  EXPECT_TRUE(client_.roundTrip(Request{.cmd = "version"}).ok());
}

// However the daemon's end goes away before it answers (closed after reading the
// request, or killed with the request unread, which resets the connection), the
// client says the same thing.
TEST(ClientRoundTrip, DaemonGoneBeforeAnsweringIsAClosedConnection) {
  auto dir = fs::temp_directory_path() / ("gone_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (bool readFirst : {true, false}) {
    auto path = (dir / "daemon.sock").string();
    ::unlink(path.c_str());
    auto listener = base::listenUnix(path);
    ASSERT_TRUE(listener.ok());
    std::thread daemon([&] {
      base::UniqueFd c(::accept(listener->get(), nullptr, nullptr));
      char buf[4096];
      // Wait for the request to arrive, then go away with or without taking it.
      (void)::recv(c.get(), buf, sizeof buf, readFirst ? 0 : MSG_PEEK);
    });
    Client client{dir.string(), "test-1"};
    auto reply = client.roundTrip(Request{.cmd = "info"});
    daemon.join();
    ASSERT_FALSE(reply.ok()) << (readFirst ? "read" : "unread");
    EXPECT_EQ(reply.error().message(),
              "daemon closed the connection (see " + (dir / "daemon.log").string() + ")")
        << (readFirst ? "read" : "unread");
  }
  fs::remove_all(dir);
}

// With every descriptor in use the daemon cannot accept; it must keep running,
// tell each waiting client why, and serve again once descriptors are free.
TEST_F(ServerTest, OutOfDescriptorsTurnsClientsAwayAndKeepsServing) {
  constexpr int kClients = 12;
  // The daemon is up (and holds its reserve descriptor) before the squeeze.
  ASSERT_TRUE(client_.roundTrip(Request{.cmd = "version"}).ok());
  std::this_thread::sleep_for(50ms);  // its handler has closed that connection
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < kClients; i++)
    clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The lowest free descriptor becomes the limit: no new descriptor can be made.
  int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  // All clients arrive at once; the few the daemon can still take wait for
  // their request, the others must be told why they are not served.
  std::string path = (dir_.path() / "daemon.sock").string();
  for (auto& c : clients) ASSERT_TRUE(connectTo(c.get(), path));
  std::vector<std::string> replies;
  for (auto& c : clients) {
    (void)base::writeAll(c.get(), Request{.cmd = "version"}.Encode() + "\n");
    replies.push_back(replyWithin2s(c.get()));
  }
  bool alive = serving_.wait_for(0s) == std::future_status::timeout;
  ::setrlimit(RLIMIT_NOFILE, &saved);
  clients.clear();

  EXPECT_TRUE(alive) << "the daemon stopped serving";
  const std::string refused =
      "{\"status\":\"error\",\"error\":\"daemon out of file descriptors (Too many open files); try "
      "again\"}\n";
  const std::string served = "{\"status\":\"ok\",\"data\":{\"version\":\"test-1\"}}\n";
  int refusals = 0;
  for (const auto& r : replies) {
    EXPECT_TRUE(r == refused || r == served) << r;
    refusals += r == refused;
  }
  // Descriptors freed by served clients let others in, so the split varies;
  // no client is left without an answer.
  EXPECT_GE(refusals, 1);
  auto v = client_.roundTrip(Request{.cmd = "version"});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "{\"status\":\"ok\",\"data\":{\"version\":\"test-1\"}}\n");
}

// A stand-in daemon that is slow to accept: its listen queue is full when the
// client arrives. It answers version with the client's own and records stops.
class BusyDaemon {
 public:
  BusyDaemon(const std::string& dir, std::chrono::milliseconds acceptAfter) {
    path_ = dir + "/daemon.sock";
    listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 0), 0);
    for (int i = 0; i < 8; i++) {
      base::UniqueFd f(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(f.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      fillers_.push_back(std::move(f));
    }
    thread_ = std::thread([this, acceptAfter] {
      std::this_thread::sleep_for(acceptAfter);
      fillers_.clear();
      serve();
    });
  }
  ~BusyDaemon() {
    quit_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int stops() const { return stops_; }
  bool queueWasFull() const { return fillers_.size() < 8; }

 private:
  void serve() {
    while (!quit_) {
      base::UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
      if (!c.valid()) return;
      auto line = base::readLine(c.get(), 4096);
      if (!line.ok() || line->empty()) continue;
      auto req = Request::Decode(*line);
      if (!req.ok()) continue;
      if (req->cmd == "stop") stops_++;
      std::string reply = req->cmd == "version" ? R"({"status":"ok","data":{"version":"test-1"}})"
                                                : R"({"status":"ok","data":{"served":true}})";
      (void)base::writeAll(c.get(), reply + "\n");
    }
  }

  std::string path_;
  base::UniqueFd listener_;
  std::vector<base::UniqueFd> fillers_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<int> stops_{0};
};

// A full listen queue is a busy daemon, not a missing or foreign one: the
// client waits for it and never tells it to stop.
TEST(ClientDial, BusyDaemonIsWaitedForNotReplaced) {
  auto dir = fs::temp_directory_path() / ("busy_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    BusyDaemon d(dir.string(), 300ms);
    Client c{dir.string(), "test-1"};
    auto reply = c.Call(Request{.cmd = "devices"});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, "{\"status\":\"ok\",\"data\":{\"served\":true}}\n");
    EXPECT_EQ(d.stops(), 0);
  }
  fs::remove_all(dir);
}

// Listen must not take the socket of a daemon that is merely slow to accept.
TEST(Listen, BusyDaemonKeepsItsSocket) {
  auto dir = fs::temp_directory_path() / ("busylisten_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    BusyDaemon d(dir.string(), 1500ms);
    auto second = Listen(dir.string());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "a daemon is already running");
    EXPECT_TRUE(fs::exists(dir / "daemon.sock"));
  }
  fs::remove_all(dir);
}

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
