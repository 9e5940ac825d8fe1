#include "base/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

static Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Result<UniqueFd> dialUnix(const std::string& path, Duration timeout) {
  TRY(sockaddr_un addr, unixAddr(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error("socket: " + errnoText(errno));
  auto fail = [&](int err) { return Error("dial unix " + path + ": " + errnoText(err)); };
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(errno);
    pollfd p{fd.get(), POLLOUT, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<Millis>(timeout).count());
    int rc = ::poll(&p, 1, ms);
    if (rc == 0) return fail(ETIMEDOUT);
    if (rc < 0) return fail(errno);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr) return fail(soerr);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<UniqueFd> listenUnix(const std::string& path) {
  TRY(sockaddr_un addr, unixAddr(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error("socket: " + errnoText(errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Error("listen unix " + path + ": bind: " + errnoText(errno));
  if (::listen(fd.get(), 128) != 0) return Error("listen unix " + path + ": " + errnoText(errno));
  return fd;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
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
