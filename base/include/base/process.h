#pragma once
// Child processes: a detached one in its own session (the daemon), and piped ones
// whose streams the caller drives (ffmpeg, the simulated board, test peers).

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace base::proc {

// The running executable's absolute path.
Result<std::string> executablePath();

// Starts path with args in a new session: standard input from /dev/null, standard
// output and error to outFd, environment and working folder inherited. The child
// is reaped by a background thread. passFd, when not -1, becomes the child's
// descriptor 3; extraEnv entries ("NAME=value") are added to the environment.
Result<pid_t> spawnDetached(const std::string& path, const std::vector<std::string>& args,
                            int outFd, int passFd = -1,
                            const std::vector<std::string>& extraEnv = {});

struct Options {
  bool pipeStdin = true;
  bool pipeStdout = true;
  bool pipeStderr = false;
  int stderrFd = -1;  // when not piped: -1 inherits, otherwise this descriptor
  std::optional<std::map<std::string, std::string>> env;  // replaces the environment
  std::map<std::string, std::string> extraEnv;            // added to the environment
  std::string cwd;
};

// A child with pipes. Passive: the owner reads and writes the descriptors. The
// destructor kills and reaps a child that is still running.
class Child {
 public:
  static Result<std::unique_ptr<Child>> start(const std::string& path,
                                              const std::vector<std::string>& args,
                                              const Options& opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();
  void closeStdout();

  // SIGKILL (no-op once reaped).
  void kill();
  // Blocks until the child exits; its exit code, or 128 + signal.
  int wait();
  // Exit code when it has exited already.
  std::optional<int> poll();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

struct Output {
  int exitCode = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs a child to completion, feeding input and collecting both output streams.
// The child is killed when timeout passes or ctx ends (timedOut set).
Result<Output> run(const Context& ctx, const std::string& path,
                   const std::vector<std::string>& args, const std::string& input,
                   Duration timeout, const Options& opts = {});

// Looks a program up in PATH (or returns it when it contains a slash and exists).
std::optional<std::string> lookPath(const std::string& name);

}  // namespace base::proc
