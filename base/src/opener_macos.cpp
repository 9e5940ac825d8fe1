/*
 * Opens a target, or shows a file in its folder, by starting the system's open command detached
 * with a write-only /dev/null descriptor.
 */
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "base/files.h"
#include "base/opener.h"
#include "base/process.h"

namespace base {

static constexpr const char* kOpen = "/usr/bin/open";

const char* openerName() {
  return "open";
}

static Status startOpen(const std::vector<std::string>& args) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return Error("open /dev/null: " + errnoText(errno));
  auto pid = proc::spawnDetached(kOpen, args, devnull);
  ::close(devnull);
  if (!pid.ok()) return pid.error().wrap(kOpen);
  return Ok();
}

Status openWithDesktop(const std::string& target) {
  return startOpen({target});
}

Status revealInFileManager(const std::string& path) {
  // With -R, open selects the file in Finder instead of opening it.
  return startOpen({"-R", path});
}

}  // namespace base
