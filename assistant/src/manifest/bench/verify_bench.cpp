// Start-up cost of the resource check: hashing the packed files (about 16 MiB of
// firmware plus the agent CLI and decoder) once per load.
#include <benchmark/benchmark.h>

#include "rudix/manifest/manifest.h"

namespace {

using rudix::manifest::build_resources_folder;
using rudix::manifest::Mode;

void BM_LoadRealResources(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto r = rudix::manifest::load(build_resources_folder(), Mode::Real);
    if (!r.ok()) {
      state.SkipWithError("resources did not verify");
      return;
    }
    bytes = 0;
    for (const auto& f : r->manifest.firmware) bytes += static_cast<std::int64_t>(f.size);
    bytes += static_cast<std::int64_t>(r->manifest.cli.size + r->manifest.decoder.size);
  }
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_LoadRealResources)->Unit(benchmark::kMillisecond);

void BM_Sha256FirmwareImage(benchmark::State& state) {
  std::string image = rudix::manifest::test_firmware_image("iphone");
  for (auto _ : state) benchmark::DoNotOptimize(rudix::manifest::sha256_hex(image));
  state.SetBytesProcessed(static_cast<std::int64_t>(image.size()) * state.iterations());
}
BENCHMARK(BM_Sha256FirmwareImage)->Unit(benchmark::kMillisecond);

}  // namespace

