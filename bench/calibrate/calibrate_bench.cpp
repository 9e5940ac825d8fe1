// Wall time of `tapline calibrate` against the simulated board, the whole
// process as a user runs it: a warm daemon, a paired board, mirrored video
// decoded by ffmpeg. Most of it is the settling waits around each probe.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "sim_home.h"

namespace {

// Paired, with the video up: what is left to time is the command itself.
bool ready(bench::SimHome& home, benchmark::State& state) {
  if (!home.run({"pair"})) {
    state.SkipWithError("pair failed");
    return false;
  }
  if (!home.run({"screenshot", "--output", home.dir + "/first.png"})) {
    state.SkipWithError("no video");
    return false;
  }
  return true;
}

// The simulated phone's pointer crosses its 1170 pixels in 800 units.
constexpr double kTrueSpanW = 800;

void BM_Calibrate(benchmark::State& state) {
  bench::SimHome home("calibrate_bench");
  if (!ready(home, state)) return;
  double worstError = 0;
  for (auto _ : state) {
    auto out = home.output({"calibrate"});
    if (!out) {
      state.SkipWithError("calibrate failed");
      break;
    }
    auto reply = nlohmann::json::parse(*out, nullptr, false);
    double w = reply.is_discarded() ? 0 : reply["data"]["span"].value("w", 0.0);
    worstError = std::max(worstError, std::fabs(w - kTrueSpanW) / kTrueSpanW);
  }
  // The span must stay within 3 % of the truth however fast calibration gets.
  state.counters["worst_span_error_pct"] = worstError * 100;
}
BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A tap checked against the mirrored picture (`--aim`): move, nudge, look,
// correct, click.
void BM_AimedTap(benchmark::State& state) {
  bench::SimHome home("aimed_tap_bench");
  if (!ready(home, state) || !home.run({"calibrate"})) {
    state.SkipWithError("no calibration");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    int x = 300 + (i++ * 37) % 600;  // over the plain background below the icons
    if (!home.run({"io", "tap", std::to_string(x) + ",2300", "--aim"}))
      state.SkipWithError("tap failed");
  }
}
BENCHMARK(BM_AimedTap)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
