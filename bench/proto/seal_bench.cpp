// Sealing and opening board records: the cost per video record on the Wi-Fi link
// (up to about 60 KiB) and per small control or BLE-sized record (1 KiB).
#include <benchmark/benchmark.h>

#include "tapline/proto/crypto.h"
#include "tapline/proto/frames.h"

namespace {

using namespace tapline::proto;

AEAD key() {
  AeadKey k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 7);
  return *NewAEAD(k);
}

void BM_Seal(benchmark::State& state) {
  AEAD aead = key();
  std::string plain(static_cast<size_t>(state.range(0)), 'v');
  Bytes record;
  uint32_t ctr = 0;
  for (auto _ : state) {
    aead.SealInto(record, kDirVideo, kVideo, ++ctr, plain);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state) {
  AEAD aead = key();
  std::string plain(static_cast<size_t>(state.range(0)), 'v');
  Bytes record = aead.Seal(kDirVideo, kVideo, 1, plain);
  for (auto _ : state) {
    auto opened = aead.Open(kDirVideo, record);
    if (!opened.ok()) state.SkipWithError("record did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Seal)->Arg(1024)->Arg(60 * 1024);
BENCHMARK(BM_Open)->Arg(1024)->Arg(60 * 1024);

}  // namespace
