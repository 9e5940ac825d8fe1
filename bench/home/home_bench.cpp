// Wall time of `tapline io button HOME` against the simulated board, the whole
// process as an agent runs it: from an app (the screen changes, which confirms
// Home), and again on the Home Screen (nothing changes; the daemon recognises the
// screen it saw after the last Home).

#include <benchmark/benchmark.h>

#include "sim_home.h"

namespace {

// An agent's look at the screen after an action.
bool look(bench::SimHome& h) {
  return h.run({"screenshot", "--output", h.dir + "/look.png"});
}

bench::SimHome& home() {
  static bench::SimHome h("home_bench");
  return h;
}

bool ready(benchmark::State& state) {
  static bool ok = home().run({"pair"}) && look(home()) && home().run({"calibrate"});
  if (!ok) state.SkipWithError("pair, first screenshot or calibration failed");
  return ok;
}

// From the first app on the Home Screen (the simulator's Notes, top left).
void BM_HomeFromAnApp(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    bool opened = home().run({"io", "tap", "164,329"}) && look(home());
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
    bool first = home().run({"io", "tap", "164,329"}) && look(home()) &&
                 home().run({"io", "button", "HOME"}) && look(home());
    state.ResumeTiming();
    if (!first) return state.SkipWithError("could not open the app and go Home");
    if (!home().run({"io", "button", "HOME"})) return state.SkipWithError("home failed");
  }
}
BENCHMARK(BM_HomeOnTheHomeScreen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
