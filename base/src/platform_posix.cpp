// Portable forms of the platform calls: plain POSIX, a few more system calls
// than the Linux forms need.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/platform.h"

namespace base::posix {

static bool setCloexec(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

static bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes fd keeping the errno of the failure that made us give it up.
static int giveUp(int fd) {
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

int socketCloexec(int domain, int type, bool nonBlocking) {
  int fd = ::socket(domain, type, 0);
  if (fd < 0) return -1;
  if (!setCloexec(fd) || (nonBlocking && !setNonBlocking(fd))) return giveUp(fd);
  return fd;
}

int acceptCloexec(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  // Accepted sockets may inherit the listener's non-blocking mode on some systems.
  int flags = ::fcntl(fd, F_GETFL);
  if (!setCloexec(fd) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return giveUp(fd);
  return fd;
}

bool pipeCloexec(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  if (setCloexec(fds[0]) && setCloexec(fds[1])) return true;
  int err = errno;
  ::close(fds[0]);
  ::close(fds[1]);
  errno = err;
  return false;
}

// Shutting down a listening socket does not wake accept everywhere; a
// connection to the listener's own address always does.
void wakeAccept(int listener) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sun_family != AF_UNIX)
    return;
  int fd = socketCloexec(AF_UNIX, SOCK_STREAM, true);
  if (fd < 0) return;
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
}

Result<long> raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error("getrlimit: " + errnoText(errno));
  if (lim.rlim_cur == lim.rlim_max) return static_cast<long>(lim.rlim_cur);
  rlimit want = lim;
  want.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
#ifdef OPEN_MAX
    // macOS refuses an unlimited soft limit but takes its per-process maximum.
    want.rlim_cur = lim.rlim_max < OPEN_MAX ? lim.rlim_max : OPEN_MAX;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return Error("setrlimit: " + errnoText(errno));
#else
    return Error("setrlimit: " + errnoText(errno));
#endif
  }
  return static_cast<long>(want.rlim_cur);
}

ssize_t readSystemRandom(void* out, size_t n) {
  // getentropy gives at most 256 bytes per call, all or nothing.
  constexpr size_t kMaxEntropy = 256;
  size_t chunk = n < kMaxEntropy ? n : kMaxEntropy;
  if (::getentropy(out, chunk) != 0) return -1;
  return static_cast<ssize_t>(chunk);
}

}  // namespace base::posix
