// Wall time of `tapline calibrate` against the simulated board, the whole
// process as a user runs it: a warm daemon, a paired board, mirrored video
// decoded by ffmpeg. Most of it is the fixed settling waits around each probe.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"

namespace {

struct Home {
  std::string dir;
  base::proc::Options opts;

  Home() {
    dir =
        (std::filesystem::temp_directory_path() / ("calibrate_bench_" + std::to_string(::getpid())))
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
};

void BM_Calibrate(benchmark::State& state) {
  Home home;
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
