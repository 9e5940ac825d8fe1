// Wall time of `tapline calibrate` against the simulated board, the whole
// process as a user runs it: a warm daemon, a paired board, mirrored video
// decoded by ffmpeg. Most of it is the fixed settling waits around each probe.

#include <benchmark/benchmark.h>

#include "sim_home.h"

namespace {

void BM_Calibrate(benchmark::State& state) {
  bench::SimHome home("calibrate_bench");
  if (!home.run({"pair"})) {
    state.SkipWithError("pair failed");
    return;
  }
  // The first screenshot brings the video up, so the figure is calibration alone.
  if (!home.run({"screenshot", "--output", home.dir + "/first.png"})) {
    state.SkipWithError("no video");
    return;
  }
  for (auto _ : state) {
    if (!home.run({"calibrate"})) state.SkipWithError("calibrate failed");
  }
}
BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
