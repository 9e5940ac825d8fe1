// macOS marks downloaded files, and a marked program asks the user before it runs (or
// is refused), which a child process without a window cannot answer. A copy that
// carries the mark is rewritten from the shipped bytes, which carry none.
#include <fcntl.h>
#include <unistd.h>

#include "base/process.h"
#include "rudix/agent_cli/runner.h"

namespace rudix::agent_cli {

bool quarantined(const std::filesystem::path& path) {
  base::proc::Options opts;
  opts.pipeStdin = false;
  opts.pipeStdout = false;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  opts.stderrFd = devnull;
  auto child = base::proc::Child::start("/usr/bin/xattr",
                                        {"-p", "com.apple.quarantine", path.string()}, opts);
  if (devnull >= 0) ::close(devnull);
  // When xattr cannot be run, the copy is left as it is.
  if (!child.ok()) return false;
  return (*child)->wait() == 0;
}

}  // namespace rudix::agent_cli
