#pragma once
// Operating-system calls that differ between Linux and other POSIX systems
// (macOS). Each platform provides these in a file of its own; the portable
// forms in `base::posix` serve wherever nothing faster exists and are compiled
// on every platform so that they stay tested.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/result.h"

namespace base {

// A close-on-exec socket (non-blocking when asked); -1 with errno on failure.
int socketCloexec(int domain, int type, bool nonBlocking);
// Accepts one connection as a close-on-exec descriptor; -1 with errno on failure.
int acceptCloexec(int listener);
// A close-on-exec pipe; false with errno on failure.
bool pipeCloexec(int fds[2]);
// Makes a thread blocked in acceptCloexec on this listening socket return.
// The caller must tell a woken accept from a real one (a portable wake-up may
// arrive as a connection).
void wakeAccept(int listener);
// The running program's absolute path.
Result<std::string> executablePath();
// Raises the soft limit of open descriptors as far as the hard limit allows;
// the new soft limit.
Result<long> raiseOpenFileLimit();
// For a process that runs for long and handles large buffers now and then (video
// frames): the allocator hands freed large buffers back to the system instead of
// keeping them resident. Call before starting threads.
void keepIdleMemorySmall();
// One read from the kernel's secure random source (base/random.h): bytes read,
// possibly fewer than n, or -1 with errno.
ssize_t readSystemRandom(void* out, size_t n);

namespace posix {
int socketCloexec(int domain, int type, bool nonBlocking);
int acceptCloexec(int listener);
bool pipeCloexec(int fds[2]);
void wakeAccept(int listener);
Result<long> raiseOpenFileLimit();
ssize_t readSystemRandom(void* out, size_t n);
}  // namespace posix

}  // namespace base
