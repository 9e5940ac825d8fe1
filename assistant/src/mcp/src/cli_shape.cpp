/*
 * Checks that Claude Code's own tool would write the same entry as the one we want. The desired
 * entry is turned into a command line, the tool runs with its home set to a scratch folder, and
 * the configuration it leaves there is read back and compared. A malformed desired entry is
 * config_unparseable; later failures, a timeout or a mismatch included, are config_write_failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"
#include "platform.h"
#include "rudix/mcp/registry.h"

namespace rudix::mcp {

namespace {

using error::ErrorKind;

// How often the child is checked while it runs.
constexpr auto kPollInterval = std::chrono::milliseconds(40);

error::AppError write_failed() {
  return error::fail(ErrorKind::ConfigWriteFailed);
}

// Removes the scratch folder on every way out.
struct ScratchFolder {
  // Set only once mkdir has succeeded, so a folder that someone else made is never removed.
  fs::path path;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

error::Status confirm_cli_shape(const fs::path& claudeCli, const Json& desiredEntry,
                                const fs::path& parent, std::chrono::milliseconds timeout) {
  auto env = desiredEntry.find("env");
  auto command = desiredEntry.find("command");
  if (env == desiredEntry.end() || !env->is_object() || command == desiredEntry.end() ||
      !command->is_string())
    return error::fail(ErrorKind::ConfigUnparseable);
  std::vector<std::string> args = {
      "mcp", "add", "--scope", "user", "--transport", "stdio", std::string(kServerName)};
  // Each variable becomes two arguments: PATH with value /h/bin gives "--env" and "PATH=/h/bin".
  for (auto it = env->begin(); it != env->end(); ++it) {
    if (!it.value().is_string()) return error::fail(ErrorKind::ConfigUnparseable);
    args.push_back("--env");
    args.push_back(it.key() + "=" + it.value().get<std::string>());
  }
  // Ends the tool's own options, so what follows is taken as the server's command. The entry's
  // "args" are not read here: anything but ["mcp"] fails the final comparison.
  args.push_back("--");
  args.push_back(command->get<std::string>());
  args.push_back("mcp");

  ScratchFolder scratch;
  // Only a name already taken is worth another try; other mkdir errors end the check at once.
  for (int attempt = 0; attempt < 16 && scratch.path.empty(); ++attempt) {
    fs::path candidate = parent / temp_name();
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      scratch.path = candidate;
    } else if (errno != EEXIST) {
      return write_failed();
    }
  }
  if (scratch.path.empty()) return write_failed();
  const std::string s = scratch.path.string();

  base::proc::Options opts;
  opts.pipeStdin = false;
  opts.pipeStdout = false;
  opts.pipeStderr = false;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return write_failed();
  opts.stderrFd = devnull;
  opts.cwd = s;
  opts.env = std::map<std::string, std::string>{
      {"HOME", s},
      {"USERPROFILE", s},
      {"TMPDIR", s},
      {"TMP", s},
      {"TEMP", s},
      {"PATH", "/usr/bin:/bin"},
      {"XDG_CONFIG_HOME", s + "/xdg"},
      {"APPDATA", s + "/roaming"},
      {"LOCALAPPDATA", s + "/local"},
      {"CLAUDE_CODE_SIMPLE", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
  };
  auto child = base::proc::Child::start(claudeCli.string(), args, opts);
  ::close(devnull);
  if (!child.ok()) return write_failed();

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<int> code;
  while (!(code = (*child)->poll())) {
    // Tested after the poll, so a child that has already exited counts even past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      (*child)->kill();
      (*child)->wait();
      return write_failed();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (*code != 0) return write_failed();

  auto bytes = read_config(scratch.path / ".claude.json");
  if (!bytes.ok() || !bytes->has_value()) return write_failed();
  auto written = entry(**bytes);
  // Member order may differ, but an extra or missing member fails the check.
  if (!written.ok() || !written->has_value() || !same_value(**written, desiredEntry))
    return write_failed();
  return error::ok();
}

}  // namespace rudix::mcp
