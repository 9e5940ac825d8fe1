// Wall time of `tapline io button HOME` against the simulated board, the whole
// process as an agent runs it: from an app (the screen changes, which confirms
// Home), and again on the Home Screen (nothing changes; the daemon recognises the
// screen it saw after the last Home).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"

namespace {

struct Home {
  std::string dir;
  base::proc::Options opts;

  Home() {
    dir = (std::filesystem::temp_directory_path() / ("home_bench_" + std::to_string(::getpid())))
              .string();
    std::filesystem::create_directories(dir);
    opts.extraEnv = {{"TAPLINE_HOME", dir + "/home"},
                     {"TAPLINE_SIM", TAPLINE_SIM_BIN},
                     {"CLI_SIM_NVS", dir + "/sim.nvs"}};
  }
  ~Home() {
    (void)run({"daemon", "stop"});
    std::filesystem::remove_all(dir);
  }
  bool run(const std::vector<std::string>& args) {
    auto r = base::proc::run(base::Context::background(), TAPLINE_BIN, args, "",
                             std::chrono::seconds(120), opts);
    return r.ok() && r->exitCode == 0;
  }
  // An agent's look at the screen after an action.
  bool look() { return run({"screenshot", "--output", dir + "/look.png"}); }
};

Home& home() {
  static Home h;
  return h;
}

bool ready(benchmark::State& state) {
  static bool ok = home().run({"pair"}) && home().look() && home().run({"calibrate"});
  if (!ok) state.SkipWithError("pair, first screenshot or calibration failed");
  return ok;
}

// From the first app on the Home Screen (the simulator's Notes, top left).
void BM_HomeFromAnApp(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    bool opened = home().run({"io", "tap", "164,329"}) && home().look();
    state.ResumeTiming();
    if (!opened) return state.SkipWithError("could not open the app");
    if (!home().run({"io", "button", "HOME"})) return state.SkipWithError("home failed");
  }
}
BENCHMARK(BM_HomeFromAnApp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// From an app: Home, a look, and Home again; the second Home is the figure.
void BM_HomeOnTheHomeScreen(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    bool first = home().run({"io", "tap", "164,329"}) && home().look() &&
                 home().run({"io", "button", "HOME"}) && home().look();
    state.ResumeTiming();
    if (!first) return state.SkipWithError("could not open the app and go Home");
    if (!home().run({"io", "button", "HOME"})) return state.SkipWithError("home failed");
  }
}
BENCHMARK(BM_HomeOnTheHomeScreen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
