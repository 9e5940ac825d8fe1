#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "base/files.h"
#include "base/opener.h"
#include "base/process.h"

namespace base {

const char* openerName() {
  return "xdg-open";
}

static Status startOpener(const std::string& target) {
  auto path = proc::lookPath(openerName());
  if (!path) return Error(std::string(openerName()) + " not found");
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return Error("open /dev/null: " + errnoText(errno));
  auto pid = proc::spawnDetached(*path, {target}, devnull);
  ::close(devnull);
  if (!pid.ok()) return pid.error().wrap(openerName());
  return Ok();
}

Status openWithDesktop(const std::string& target) {
  return startOpener(target);
}

// xdg-open has no way to select a file, so the folder holding it is shown.
Status revealInFileManager(const std::string& path) {
  return startOpener(dirName(path));
}

}  // namespace base
