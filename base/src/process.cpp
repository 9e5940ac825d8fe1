/*
 * Starts programs with posix_spawn in two ways: spawnDetached hands back a bare pid and leaves
 * reaping to a background thread, while Child::start returns an object that owns the pid and this
 * process's pipe ends. Both describe the new process's descriptors as file actions, which are
 * carried out in the order they are added. run builds on Child: one poll loop feeds the input and
 * collects both outputs, then wait gives the exit code. Child keeps the exit status in status_
 * once it is known, and kill, wait and poll look there first.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "base/platform.h"

extern char** environ;

namespace base::proc {

Result<std::string> executablePath() {
  return base::executablePath();
}

namespace {

// argv/envp arrays that own their strings for the duration of a spawn.
struct CArgs {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  // The pointers aim into the strings held by store, so store must not change once they are taken.
  // posix_spawn finds the end of the list by the closing null.
  explicit CArgs(std::vector<std::string> s) : store(std::move(s)) {
    for (auto& x : store) ptrs.push_back(x.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
};

// A set o.env replaces the inherited environment completely, even when it is empty. extraEnv is
// laid over either one, and the map keeps one entry per name: inherited A=1 with extra A=2 gives
// just A=2.
std::vector<std::string> buildEnv(const Options& o) {
  std::map<std::string, std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      auto eq = kv.find('=');
      // Cut at the first '=', so X=a=b keeps the value a=b.
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (auto& [k, v] : o.extraEnv) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A name that is not found goes on unchanged, which leaves it to posix_spawn to fail and to start
// to report why.
std::string resolve(const std::string& path) {
  if (auto p = lookPath(path)) return *p;
  return path;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  // A name with a slash is a path already and PATH is not searched.
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string p = path;
  size_t start = 0;
  for (;;) {
    auto end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry stands for the current directory: ":/bin" tries "." first, then /bin.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st;
    // Folders can pass the X_OK test too, hence the check for a regular file.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// The new process leads its own session, reads /dev/null and writes both outputs to outFd; a
// passFd of 0 or more reaches it as descriptor 3. path is used as given, without a PATH search.
Result<pid_t> spawnDetached(const std::string& path, const std::vector<std::string>& args,
                            int outFd, int passFd, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  CArgs cargv(argv);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  CArgs cenv(env);
  // dup2 onto itself would keep close-on-exec: move a descriptor that is 3 already.
  UniqueFd moved(passFd == 3 ? ::fcntl(passFd, F_DUPFD_CLOEXEC, 4) : -1);
  if (moved.valid()) passFd = moved.get();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // outFd is copied before passFd lands on 3, so an outFd that is itself 3 is not overwritten
  // first.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  if (passFd >= 0) posix_spawn_file_actions_adddup2(&fa, passFd, 3);
  // Must come after the copies, since it closes the originals: with a passFd, 0 to 3 stay open,
  // otherwise 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, passFd >= 0 ? 4 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.get(), cenv.get());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(errnoText(rc));
  // The caller holds only a pid, so this thread collects the exit status; without it the ended
  // process would stay a zombie. pid is captured by value because the thread outlives this call.
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

// Without a pipe, stdin and stdout go to /dev/null, while stderr goes to stderrFd or, if that is
// negative, stays this process's own.
Result<std::unique_ptr<Child>> Child::start(const std::string& path,
                                            const std::vector<std::string>& args,
                                            const Options& opts) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((opts.pipeStdin && !pipeCloexec(in)) || (opts.pipeStdout && !pipeCloexec(out)) ||
      (opts.pipeStderr && !pipeCloexec(err))) {
    int e = errno;
    closeAll();
    return Error("pipe: " + errnoText(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipeStdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.pipeStdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.pipeStderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else if (opts.stderrFd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stderrFd, 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  CArgs cargv(argv);
  CArgs cenv(buildEnv(opts));
  // Only the file to run is looked up; argv[0] keeps the path as the caller wrote it.
  std::string exe = resolve(path);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargv.get(), cenv.get());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    closeAll();
    return Error("start " + path + ": " + errnoText(rc));
  }
  // The child has its own copies of these ends. If this process kept out[1] or err[1] open,
  // reading the other end would never reach end of file.
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) ::close(fd);

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  c->err_ = err[0];
  return c;
}

Child::~Child() {
  // Killing comes first, or wait would block for as long as the child chose to run.
  kill();
  wait();
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// Tells the child its input has ended. The -1 keeps the destructor from closing the number again
// after it may have been reused.
void Child::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void Child::kill() {
  // Once the child is reaped its pid may belong to another process, so a known status blocks the
  // signal.
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
static int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// A child can be reaped only once, so the first result is kept and later calls return it,
// including the -1 of a failed waitpid.
int Child::wait() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      status_ = -1;
      return -1;
    }
  }
  status_ = decodeStatus(st);
  return *status_;
}

// Does not block: nullopt means that no exit status has been collected yet.
std::optional<int> Child::poll() {
  if (status_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = decodeStatus(st);
  return status_;
}

// Running out of time is not an Error: the result has timedOut set and holds the output read so
// far. The three pipe flags in base are overridden.
Result<Output> run(const Context& ctx, const std::string& path,
                   const std::vector<std::string>& args, const std::string& input,
                   Duration timeout, const Options& base) {
  Options opts = base;
  opts.pipeStdin = true;
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  TRY(auto child, Child::start(path, args, opts));
  auto deadline = Clock::now() + timeout;
  Output res;

  ::fcntl(child->stdinFd(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // With nothing to write, closing now lets a child that reads its stdin see the end at once.
  if (input.empty()) child->closeStdin();

  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    if (ctx.done() || Clock::now() >= deadline) {
      res.timedOut = true;
      child->kill();
      break;
    }
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({child->stdoutFd(), POLLIN, 0});
    if (errOpen) fds.push_back({child->stderrFd(), POLLIN, 0});
    if (child->stdinFd() >= 0) fds.push_back({child->stdinFd(), POLLOUT, 0});
    // Waits at most 50 ms, so a cancelled ctx or a passed deadline is noticed even when the child
    // is silent.
    int rc = ::poll(fds.data(), fds.size(), 50);
    if (rc < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == child->stdinFd()) {
        ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // EAGAIN means the pipe is full and the rest is tried later. Other errors drop the
        // remaining input, and the outputs are still read.
        if (n < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) child->closeStdin();
        continue;
      }
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == child->stdoutFd() ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (p.fd == child->stdoutFd()) outOpen = false;
        else errOpen = false;
      }
    }
  }
  res.exitCode = child->wait();
  return res;
}

}  // namespace base::proc
