// Warm-daemon costs: one version round trip over the socket, a whole
// `tapline version` process, and the idle daemon's resident memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "tapline/daemon/client.h"

namespace {

// Owns a daemon child process and its scratch home. The process id in the folder name keeps
// concurrent runs apart.
struct Daemon {
  std::string home;
  tapline::daemon::Client client;
  std::unique_ptr<base::proc::Child> child;

  Daemon() {
    home = (std::filesystem::temp_directory_path() / ("bench_home_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home);
    base::proc::Options o;
    o.extraEnv = {{"TAPLINE_HOME", home}, {"TAPLINE_SIM", TAPLINE_SIM_BIN}, {"CLI_SIM_NVS", home + "/sim.nvs"}};
    o.pipeStdin = false;
    o.pipeStdout = false;
    child = std::move(*base::proc::Child::start(TAPLINE_BIN, {"daemon", "--idle-timeout", "0"}, o));
    client = tapline::daemon::Client{home, ""};
    // Start-up is asynchronous, so dial until the socket answers: at most 100 tries with 20 ms
    // pauses, about 2 s of sleeping.
    for (int i = 0; i < 100 && !client.dial().ok(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Daemon() {
    // The order matters: wait() blocks until the child exits, so the stop request goes first, and
    // the home is deleted only once the daemon no longer uses it.
    client.StopRunning();
    child->wait();
    std::filesystem::remove_all(home);
  }
};

// Started on first use and shared by the benchmarks below, so state such as a pairing carries over
// from one to the next.
Daemon& daemon() {
  static Daemon d;
  return d;
}

void BM_VersionRoundTrip(benchmark::State& state) {
  auto& d = daemon();
  tapline::daemon::Request req{.cmd = "version"};
  for (auto _ : state) {
    auto r = d.client.roundTrip(req);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VersionRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_WholeVersionProcess(benchmark::State& state) {
  auto& d = daemon();
  base::proc::Options o;
  // The same home as the running daemon, so the new process talks to that one.
  o.extraEnv = {{"TAPLINE_HOME", d.home}};
  for (auto _ : state) {
    auto r = base::proc::run(base::Context::background(), TAPLINE_BIN, {"version"}, "",
                             std::chrono::seconds(10), o);
    if (!r.ok() || r->exitCode != 0) state.SkipWithError("tapline version failed");
  }
}
BENCHMARK(BM_WholeVersionProcess)->Unit(benchmark::kMillisecond);

// Not a timing: reports the idle daemon's resident set size (no board yet) as a counter.
void BM_IdleDaemonRss(benchmark::State& state) {
  auto& d = daemon();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rssKb = 0;
  std::ifstream status("/proc/" + std::to_string(d.child->pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (base::startsWith(line, "VmRSS:")) rssKb = std::stol(line.substr(6));
  for (auto _ : state) benchmark::DoNotOptimize(rssKb);
  state.counters["rss_MB"] = rssKb / 1024.0;
}
BENCHMARK(BM_IdleDaemonRss)->Iterations(1);

// A raw board command through the daemon to the simulated board and back.
void BM_DeviceSendRoundTrip(benchmark::State& state) {
  // Pairing happens before the timed loop and stays in the shared daemon, so this is registered
  // after the memory reading, which needs a daemon without a board.
  auto& d = daemon();
  auto paired = d.client.roundTrip(tapline::daemon::Request{.cmd = "pair"});
  if (!paired.ok() || paired->find("\"ok\"") == std::string::npos) {
    state.SkipWithError(("pair failed: " + paired.value_or("")).c_str());
    return;
  }
  tapline::daemon::Request req{.cmd = "send", .text = "pace"};
  for (auto _ : state) {
    auto r = d.client.roundTrip(req);
    // A completed round trip can still carry a refusal, so the reply text is checked too.
    if (!r.ok() || r->find("\"ok\"") == std::string::npos) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_DeviceSendRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
