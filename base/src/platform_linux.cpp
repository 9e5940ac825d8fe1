// Linux forms of the platform calls: one system call each where Linux has one.
#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/platform.h"

namespace base {

int socketCloexec(int domain, int type, bool nonBlocking) {
  return ::socket(domain, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

int acceptCloexec(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool pipeCloexec(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

// On Linux, shutting down a listening socket makes a blocked accept fail at once.
void wakeAccept(int listener) {
  ::shutdown(listener, SHUT_RDWR);
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error("cannot find executable path");
  return absPath(std::string(buf, static_cast<size_t>(n)));
}

Result<long> raiseOpenFileLimit() {
  return posix::raiseOpenFileLimit();
}

ssize_t readSystemRandom(void* out, size_t n) {
  return ::getrandom(out, n, 0);
}

void keepIdleMemorySmall() {
#ifdef __GLIBC__
  // Fixed thresholds: glibc otherwise raises both after the first large buffer is
  // freed (to twice its size for the heap top), and a video frame's worth of freed
  // memory then stays resident for good. Buffers under 8 MB (a scaled screenshot,
  // a grey picture) still come from the heap and are reused without faulting
  // their pages in again; a lower threshold made every screenshot do that.
  constexpr int kLarge = 8 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLarge);
  ::mallopt(M_TRIM_THRESHOLD, kLarge);
#endif
}

}  // namespace base
