/*
 * Connects, listens and moves bytes over Unix sockets, with byte functions that also take pipes
 * and files. dialUnix() repeats connectOnce() with a new socket while the listener's queue is
 * full, all under one deadline, and hands back a blocking descriptor. New sockets are held in
 * UniqueFd, while the read and write functions take plain descriptors and leave them open.
 */
#include "base/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/platform.h"

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

static Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its closing zero must both fit; on Linux the field has 108 bytes, so 107
  // characters is the limit.
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// One connection attempt: connected, still connecting (EINPROGRESS), or failed
// with errno. A full listen queue fails with EAGAIN and leaves the socket
// unconnected, so that case must be retried on a new socket, never polled.
static Result<UniqueFd> connectOnce(const sockaddr_un& addr, Clock::time_point deadline, int& err) {
  // Non-blocking, so that connect() returns at once and the deadline bounds the wait in poll().
  UniqueFd fd(socketCloexec(AF_UNIX, SOCK_STREAM, true));
  if (!fd.valid()) {
    err = errno;
    return Error("socket: " + errnoText(errno));
  }
  err = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  err = errno;
  if (err != EINPROGRESS) return Error(errnoText(err));
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  pollfd p{fd.get(), POLLOUT, 0};
  // A deadline already past becomes 0, one look without waiting, where a negative value would mean
  // an endless wait.
  int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
  if (rc == 0) err = ETIMEDOUT;
  if (rc < 0) err = errno;
  // Writable only means the attempt is over; SO_ERROR says how, and puts 0 over EINPROGRESS on
  // success.
  if (rc > 0) {
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) return Error(errnoText(err));
  return fd;
}

Result<UniqueFd> dialUnix(const std::string& path, Duration timeout, int* errOut) {
  TRY(sockaddr_un addr, unixAddr(path));
  auto deadline = Clock::now() + timeout;
  // A busy daemon's queue drains within milliseconds; poll it gently.
  constexpr auto kRetryEvery = std::chrono::milliseconds(5);
  for (;;) {
    int err = 0;
    auto fd = connectOnce(addr, deadline, err);
    if (fd.ok()) {
      int flags = ::fcntl(fd->get(), F_GETFL);
      ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    bool queueFull = err == EAGAIN || err == EWOULDBLOCK;
    // Gives up if the next pause would reach the deadline: with 4 ms left there is no further try.
    if (!queueFull || Clock::now() + kRetryEvery >= deadline) {
      if (queueFull) err = ETIMEDOUT;
      if (errOut) *errOut = err ? err : EIO;
      return Error("dial unix " + path + ": " + errnoText(err ? err : EIO));
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

// Bursts of short-lived clients (an agent firing many commands at once) should
// wait in the queue rather than be turned away; the kernel clamps this to its
// own maximum.
static constexpr int kListenBacklog = 1024;

Result<UniqueFd> listenUnix(const std::string& path) {
  TRY(sockaddr_un addr, unixAddr(path));
  UniqueFd fd(socketCloexec(AF_UNIX, SOCK_STREAM, false));
  if (!fd.valid()) return Error("socket: " + errnoText(errno));
  // bind() fails if the path already exists, even as a leftover socket file, so that has to be
  // removed beforehand.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Error("listen unix " + path + ": bind: " + errnoText(errno));
  if (::listen(fd.get(), kListenBacklog) != 0)
    return Error("listen unix " + path + ": " + errnoText(errno));
  return fd;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that by default
    // ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write: " + errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// On a socket, peeks first and then consumes only up to the newline, so later bytes stay for the
// next reader. The newline is part of the result; a result without one means end of input or max
// bytes reached.
Result<std::string> readLine(int fd, size_t max) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - out.size()), MSG_PEEK);
    if (n < 0 && errno == ENOTSOCK) {
      // Not a socket: read byte-wise so nothing past the newline is consumed.
      char c;
      ssize_t r = ::read(fd, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error("read: " + errnoText(errno));
      if (r == 0) break;
      out.push_back(c);
      if (c == '\n') break;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read: " + errnoText(errno));
    }
    if (n == 0) break;
    auto nl = std::string_view(buf, static_cast<size_t>(n)).find('\n');
    // For ab, newline, cd the newline is at 2, so 3 bytes are taken and cd stays queued.
    size_t take = nl == std::string_view::npos ? static_cast<size_t>(n) : nl + 1;
    ssize_t r = ::recv(fd, buf, take, 0);
    if (r <= 0) return Error("read: " + errnoText(errno));
    out.append(buf, static_cast<size_t>(r));
    if (nl != std::string_view::npos) break;
  }
  return out;
}

Status copyAll(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read: " + errnoText(errno));
    }
    if (n == 0) return Ok();
    TRY_STATUS(writeAll(out, std::string_view(buf, static_cast<size_t>(n))));
  }
}

}  // namespace base
