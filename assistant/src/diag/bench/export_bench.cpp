// Time of one diagnostics export with a full week of logs (seven files of 200 lines).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rudix/diag/diag.h"

namespace fs = std::filesystem;

// The 1400 log lines are written before the timed loop, so only the export and the removal of its
// archive are measured.
static void BM_ExportWeekOfLogs(benchmark::State& state) {
  // The process id keeps benchmarks running at the same time out of each other's folder.
  fs::path home = fs::temp_directory_path() / ("diag-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / ".rudix-assistant" / "logs");
  // The file name has a fixed "0" before the day, which suits one-digit days only.
  for (int day = 1; day <= 7; ++day) {
    std::ofstream out(home / ".rudix-assistant" / "logs" /
                      ("app-2026-12-0" + std::to_string(day) + ".log"));
    for (int i = 0; i < 200; ++i)
      out << "{\"at\":" << 1795163400 + i << ",\"event\":\"bootstrap\",\"error\":null}\n";
  }
  auto build = rudix::diag::this_build("0.1.0");
  for (auto _ : state) {
    auto path = rudix::diag::export_archive(home, false, build);
    if (!path.ok())
      state.SkipWithError("export failed");
    else
      fs::remove(*path);
  }
  fs::remove_all(home);
}
BENCHMARK(BM_ExportWeekOfLogs)->Unit(benchmark::kMillisecond);
