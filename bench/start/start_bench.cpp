// What a command costs before it does anything: the processor time of a whole
// `tapline version` and of the front end of a warm `tapline io tap` (the process
// that forwards one request to a running daemon), beside `/bin/true`, the least
// any program costs; and the daemon's resident memory, idle and while a board
// streams its screen. Processor time is the child's own user + system time from
// wait4, so the daemon's share of a tap is not in it; memory is VmRSS in MiB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sim_home.h"

extern char** environ;

namespace {

// Processor time of one finished child, in milliseconds.
struct Cpu {
  double user = 0, sys = 0;
};

double millis(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// Runs path with args and the extra environment, output to /dev/null; its
// processor time, or nothing when it could not run or did not exit 0. posix_spawn
// starts the child without copying this process's page tables, so the child's
// figure is its own start and work.
std::optional<Cpu> runMeasured(const std::string& path, const std::vector<std::string>& args,
                               const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(extraEnv);
  for (char** e = environ; *e; e++) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &io, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&io);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Cpu{millis(usage.ru_utime), millis(usage.ru_stime)};
}

std::vector<std::string> homeEnv(const bench::SimHome& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.opts.extraEnv) out.push_back(k + "=" + v);
  return out;
}

// Times path args once per iteration; the mean user, system and total
// processor milliseconds become the counters.
void timeProcess(benchmark::State& state, const std::string& path,
                 const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Cpu sum;
  for (auto _ : state) {
    auto cpu = runMeasured(path, args, env);
    if (!cpu) return state.SkipWithError((path + " failed").c_str());
    sum.user += cpu->user;
    sum.sys += cpu->sys;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["user_ms"] = sum.user / n;
  state.counters["sys_ms"] = sum.sys / n;
  state.counters["cpu_ms"] = (sum.user + sum.sys) / n;
}

bench::SimHome& home() {
  static bench::SimHome h("start_bench");
  return h;
}

// The daemon's process id, from the credentials of a connection to its socket.
std::optional<pid_t> daemonPid() {
  std::string path = home().dir + "/home/daemon.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ::close(fd), std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::optional<pid_t> pid;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    pid = cred.pid;
  ::close(fd);
  return pid;
}

// VmRSS of pid in MiB.
std::optional<double> residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

void reportDaemonRss(benchmark::State& state) {
  auto pid = daemonPid();
  std::optional<double> mib = pid ? residentMiB(*pid) : std::nullopt;
  for (auto _ : state) {
    if (!mib) return state.SkipWithError("no daemon answers on the agent home's socket");
  }
  if (mib) state.counters["rss_MiB"] = *mib;
}

void BM_BinTrue(benchmark::State& state) {
  timeProcess(state, "/bin/true", {}, {});
}
BENCHMARK(BM_BinTrue)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Version(benchmark::State& state) {
  timeProcess(state, TAPLINE_BIN, {"version"}, homeEnv(home()));
}
BENCHMARK(BM_Version)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// Before any board: the daemon has answered a scan and waits.
void BM_DaemonRssIdle(benchmark::State& state) {
  static bool started = home().run({"devices"});
  if (!started) return state.SkipWithError("tapline devices failed");
  reportDaemonRss(state);
}
BENCHMARK(BM_DaemonRssIdle)->Iterations(1);

bool paired(benchmark::State& state) {
  static bool ok = home().run({"pair"}) && home().run({"calibrate"});
  if (!ok) state.SkipWithError("pair or calibration failed");
  return ok;
}

// The front end alone: the daemon is up, the board paired and calibrated.
void BM_IoTapFrontEnd(benchmark::State& state) {
  if (!paired(state)) return;
  timeProcess(state, TAPLINE_BIN, {"io", "tap", "10,10"}, homeEnv(home()));
}
BENCHMARK(BM_IoTapFrontEnd)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A board connected and its screen streaming into the decoder, after the
// calibration and the taps above.
void BM_DaemonRssStreaming(benchmark::State& state) {
  if (!paired(state)) return;
  if (!home().run({"screenshot", "--output", home().dir + "/look.png"}))
    return state.SkipWithError("screenshot failed");
  reportDaemonRss(state);
}
BENCHMARK(BM_DaemonRssStreaming)->Iterations(1);

}  // namespace
