// The TCP carrier: the board's Wi-Fi link. Frames are 2-byte length-prefixed; both
// sides send a zero-length frame every 2 s, and 5 s without any frame means the
// other side is gone (a silently dropped Wi-Fi connection would otherwise hang).

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/files.h"
#include "tapline/carrier/stream.h"
#include "tapline/carrier/transport.h"

namespace tapline::carrier {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Owns the socket and runs two threads on it, a reader and a keep-alive sender. Either one can end
// the connection: it shuts the socket down, which wakes the other side of the work, but only
// close() gives up the descriptor.
class TcpCarrier {
 public:
  TcpCarrier(int fd, StreamTiming timing) : fd_(fd), timing_(timing) {}

  void start(chanLink* link) {
    // Set before the threads start, because readLoop() uses it without a lock.
    link_ = link;
    reader_ = std::thread([this] { readLoop(); });
    keepAlive_ = std::thread([this] { keepAliveLoop(); });
  }

  base::Status writeFrame(std::string_view frame) {
    TRY(Bytes wire, encodeFrame(frame));
    std::lock_guard lk(wmu_);
    return writeLocked(wire);
  }

  void close() {
    // Cancelling ends the keep-alive sleep and a pending deliverWait(); the shutdown wakes a
    // reader blocked in poll().
    stop_.cancel();
    ::shutdown(fd_, SHUT_RDWR);
    for (auto* t : {&reader_, &keepAlive_}) {
      // Skips the calling thread, which can't join itself.
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
    // The descriptor is closed after the joins because the reader uses fd_ without the lock;
    // closing sooner could leave it reading from a reused number. The -1 makes later writes return
    // SessionLost.
    std::lock_guard lk(wmu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Under wmu_: all of data within the write limit, or an error.
  base::Status writeLocked(std::string_view data) {
    if (fd_ < 0) return proto::SessionLost();
    // One deadline serves the whole frame, so partial progress doesn't restart the limit. It is
    // consulted only when the socket has no room.
    auto deadline = Clock::now() + kWriteLimit;
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would end the process.
      ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put > 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r == 0) return base::Error("write tcp: i/o timeout");
        // Also reached when poll() fails or reports a socket error; the next send() then returns
        // the actual cause.
        continue;
      }
      return base::Error("write tcp: " + base::errnoText(errno));
    }
    return base::Ok();
  }

  void keepAliveLoop() {
    // Written as raw bytes because encodeFrame() rejects an empty frame.
    static constexpr char kEmpty[2] = {0, 0};
    while (stop_.sleep(timing_.keepAliveEvery)) {
      // Shares the write lock, so a keep-alive never lands inside another frame.
      std::lock_guard lk(wmu_);
      if (!writeLocked(std::string_view(kEmpty, 2)).ok()) {
        // Wakes the reader, whose finish() then drops the link.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        return;
      }
    }
  }

  // Reads one more chunk before the deadline; false on silence, end or error.
  bool fill(FrameReader& r, std::vector<char>& buf, Clock::time_point deadline) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, remainingMs(deadline));
      if (ready == 0) return false;  // the board fell silent
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got > 0) {
        r.feed(std::string_view(buf.data(), static_cast<size_t>(got)));
        return true;
      }
      // Readiness can prove false on a non-blocking socket. Polling again keeps the same deadline,
      // so these rounds don't extend the wait.
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return false;
    }
  }

  void readLoop() {
    FrameReader r;
    std::vector<char> buf(65536);
    for (;;) {
      // Set anew for each frame, not each chunk. With a 5 s limit, a frame still incomplete after
      // 5 s ends the link even if bytes kept trickling in. Time spent in deliverWait() doesn't
      // count as silence.
      auto deadline = Clock::now() + timing_.silenceLimit;
      std::optional<Bytes> frame;
      while (!(frame = r.next())) {
        if (!fill(r, buf, deadline)) return finish();
      }
      if (frame->empty()) continue;  // keep-alive
      // Waits while the channel is full instead of losing the frame. Nothing is read meanwhile, so
      // TCP flow control slows the sender.
      if (!link_->deliverWait(std::move(*frame), stop_)) return finish();
    }
  }

  void finish() {
    // Runs on the reader thread, so it marks the link as ended and stops the sender but leaves
    // joining and closing to close().
    link_->drop();
    stop_.cancel();
    ::shutdown(fd_, SHUT_RDWR);
  }

  int fd_;
  const StreamTiming timing_;
  std::mutex wmu_;  // serialises writes; guards closing fd_
  base::Context stop_ = base::Context::background().withCancel();
  chanLink* link_ = nullptr;
  std::thread reader_, keepAlive_;
};

base::Result<int> connectOne(const base::Context& ctx, const addrinfo* ai) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return base::Error(base::errnoText(errno));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Error(base::errnoText(e));
  }
  // Wait in short slices so that a cancelled context ends the dial promptly.
  for (;;) {
    if (auto err = ctx.err()) {
      ::close(fd);
      return *err;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, 20);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) break;
  }
  // Being writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) {
    ::close(fd);
    return base::Error(base::errnoText(soErr));
  }
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<proto::Link>> dialStream(const base::Context& ctx,
                                                      const std::string& host, uint16_t port,
                                                      StreamTiming timing) {
  std::string where = "dial tcp " + joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) return base::Error(where + ": " + gai_strerror(gai));
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(list, freeaddrinfo);
  base::Error last("no address");
  // Tries the addresses in the resolver's order and keeps the first that connects. If none does,
  // the error of the last attempt is reported.
  for (auto* ai = list; ai; ai = ai->ai_next) {
    auto fd = connectOne(ctx, ai);
    if (!fd.ok()) {
      last = fd.error();
      // A cancelled context would fail the remaining addresses too.
      if (ctx.done()) break;
      continue;
    }
    return wrapStream(*fd, timing);
  }
  return last.wrap(where);
}

// Takes over fd: closing the link closes it. TCP_NODELAY sends small frames without delay, and
// non-blocking mode is set here because the write limit depends on send() returning EAGAIN when
// the buffer is full.
std::shared_ptr<proto::Link> wrapStream(int fd, StreamTiming timing) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto carrier = std::make_shared<TcpCarrier>(fd, timing);
  auto link =
      std::make_shared<chanLink>([carrier](std::string_view f) { return carrier->writeFrame(f); },
                                 [carrier] { carrier->close(); });
  carrier->start(link.get());
  return link;
}

base::Result<std::shared_ptr<proto::Link>> DialWiFi(const base::Context& ctx,
                                                    const std::string& host) {
  return dialStream(ctx, host, kWiFiPort);
}

}  // namespace tapline::carrier
