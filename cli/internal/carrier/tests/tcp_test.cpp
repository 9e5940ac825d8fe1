// The TCP carrier against a small peer on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tapline/carrier/stream.h"
#include "tapline/carrier/transport.h"

namespace tapline::carrier {
namespace {

using namespace std::chrono_literals;

// One listening socket on loopback; accept() gives the board's end.
class Peer {
 public:
  Peer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(lfd_, 1), 0);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  std::shared_ptr<proto::Link> dial(StreamTiming timing = {}) {
    auto l = dialStream(base::Context::background().withTimeout(2s), "127.0.0.1", port_, timing);
    EXPECT_TRUE(l.ok()) << l.error().message();
    fd_ = ::accept(lfd_, nullptr, nullptr);
    return l.ok() ? *l : nullptr;
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void sendFrame(std::string_view f) { send(*encodeFrame(f)); }
  void keepAlive() { send(std::string(2, '\0')); }
  // Reads whatever arrives within d.
  std::string readFor(std::chrono::milliseconds d) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int lfd_ = -1, fd_ = -1;
  uint16_t port_ = 0;
};

// Frames in a byte string, keep-alives dropped.
std::vector<std::string> framesIn(const std::string& wire) {
  FrameReader r;
  r.feed(wire);
  std::vector<std::string> out;
  while (auto f = r.next()) {
    if (!f->empty()) out.push_back(*f);
  }
  return out;
}

TEST(Tcp, FramesBothWaysAndKeepAlivesNeverReachTheQueue) {
  Peer peer;
  auto link = peer.dial();
  ASSERT_TRUE(link);
  peer.sendFrame("\x82hello");
  peer.keepAlive();
  peer.sendFrame(std::string(65535, 'z'));
  auto a = link->Recv().recvFor(2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "\x82hello");
  auto b = link->Recv().recvFor(2s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 65535u);
  EXPECT_EQ(link->Recv().size(), 0u);

  ASSERT_TRUE(link->Write("\x02hi").ok());
  ASSERT_TRUE(link->Write(std::string(65535, 'w')).ok());
  EXPECT_EQ(link->Write(std::string(65536, 'w')).error().message(), "bad frame size");
  EXPECT_EQ(link->Write("").error().message(), "bad frame size");
  auto got = framesIn(peer.readFor(300ms));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "\x02hi");
  EXPECT_EQ(got[1].size(), 65535u);
  (void)link->Close();
}

// The firmware's timings scaled down a hundredfold, so that the tests below run in
// moments; the limit stays ten keep-alives long, as on the board.
constexpr StreamTiming kQuick{.keepAliveEvery = 20ms, .silenceLimit = 1s};

TEST(Tcp, SendsKeepAlivesWhileIdle) {
  Peer peer;
  auto link = peer.dial(kQuick);
  ASSERT_TRUE(link);
  peer.keepAlive();
  std::string wire;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       wire.size() < 6 && std::chrono::steady_clock::now() < until;)
    wire += peer.readFor(50ms);
  // Only keep-alives: zero-length frames, and they keep coming.
  ASSERT_GE(wire.size(), 6u);
  EXPECT_EQ(wire, std::string(wire.size(), '\0'));
  EXPECT_TRUE(framesIn(wire).empty());
  (void)link->Close();
}

TEST(Tcp, PeerKeepAlivesHoldTheLinkAndSilenceEndsIt) {
  Peer peer;
  auto link = peer.dial(kQuick);
  ASSERT_TRUE(link);
  // Keep-alives only, for longer than the silence limit: they must count.
  for (auto until = std::chrono::steady_clock::now() + kQuick.silenceLimit * 3 / 2;
       std::chrono::steady_clock::now() < until;) {
    peer.keepAlive();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(link->Recv().closed());
  EXPECT_EQ(link->Recv().size(), 0u);
  // Now silence: the queue closes and writes report the lost session.
  EXPECT_FALSE(link->Recv().recvFor(10s));
  EXPECT_TRUE(link->Recv().closed());
  EXPECT_EQ(link->Write("\x10x").error().message(), "session lost (reconnect)");
}

TEST(Tcp, BackPressureLosesNoFrame) {
  Peer peer;
  auto link = peer.dial();
  ASSERT_TRUE(link);
  constexpr int kFrames = 9000;  // more than the queue holds
  std::thread board([&] {
    std::string burst;
    for (int i = 0; i < kFrames; i++) burst += *encodeFrame("f" + std::to_string(i));
    peer.send(burst);
  });
  // The queue fills up and stays full while nobody reads.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       link->Recv().size() < kQueueFrames && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link->Recv().size(), kQueueFrames);
  for (int i = 0; i < kFrames; i++) {
    auto f = link->Recv().recvFor(2s);
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(*f, "f" + std::to_string(i));
  }
  board.join();
  (void)link->Close();
}

TEST(Tcp, CloseEndsTheConnection) {
  Peer peer;
  auto link = peer.dial();
  ASSERT_TRUE(link);
  (void)link->Close();
  EXPECT_TRUE(link->Recv().closed());
  // The peer sees the end of the stream (after any keep-alive bytes).
  std::string rest = peer.readFor(1s);
  EXPECT_EQ(rest, std::string(rest.size(), '\0'));
}

TEST(Tcp, DialFailures) {
  Peer closed;  // listening socket we never accept on is still a listener; use a fresh port
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  ::close(fd);  // nobody listens there now
  auto l = dialStream(base::Context::background().withTimeout(2s), "127.0.0.1", port);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");

  auto cancelled = base::Context::background().withCancel();
  cancelled.cancel();
  auto c = dialStream(cancelled, "127.0.0.1", closed.port());
  // Either the connect finished at once or the cancelled context ended it.
  if (!c.ok()) {
    EXPECT_NE(c.error().message().find("context canceled"), std::string::npos);
  }
}

}  // namespace
}  // namespace tapline::carrier
