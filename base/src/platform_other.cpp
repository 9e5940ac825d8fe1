// Platform calls for systems without a file of their own: the portable forms.
// POSIX has no call for the running program's path; a platform that needs the
// daemon to start itself supplies its own file (macOS: _NSGetExecutablePath).
#include "base/platform.h"

namespace base {

int socketCloexec(int domain, int type, bool nonBlocking) {
  return posix::socketCloexec(domain, type, nonBlocking);
}
int acceptCloexec(int listener) {
  return posix::acceptCloexec(listener);
}
bool pipeCloexec(int fds[2]) {
  return posix::pipeCloexec(fds);
}
void wakeAccept(int listener) {
  posix::wakeAccept(listener);
}
Result<std::string> executablePath() {
  return Error("cannot find executable path");
}
Result<long> raiseOpenFileLimit() {
  return posix::raiseOpenFileLimit();
}
ssize_t readSystemRandom(void* out, size_t n) {
  return posix::readSystemRandom(out, n);
}
// The system allocator's own policy stands.
void keepIdleMemorySmall() {}

}  // namespace base
