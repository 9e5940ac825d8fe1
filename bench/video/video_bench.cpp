// Screenshot and video intake costs on a full 1170 x 2532 phone screen (the
// simulator's home screen: flat areas, icons and text, like a real one).
#include <benchmark/benchmark.h>

#include "sim/phone/phone.h"
#include "tapline/video/chunk.h"
#include "tapline/video/image.h"

namespace {

using namespace tapline::video;

const Image& screen() {
  static const Image img = [] {
    sim::Phone phone(sim::PhoneOptions{}, [](std::string) {});
    return *phone.render();
  }();
  return img;
}

// The screen as an opaque picture goes out as RGB.
void BM_EncodePng(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = encodePng(screen());
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

// The same screen with one pixel not quite opaque takes the RGBA path: what
// every screenshot cost when PNGs always carried alpha.
void BM_EncodePngWithAlpha(benchmark::State& state) {
  static const Image img = [] {
    Image copy = screen();
    copy.pix[3] = 254;
    return copy;
  }();
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = encodePng(img);
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_EncodePngWithAlpha)->Unit(benchmark::kMillisecond);

void BM_EncodeJpegQ90(benchmark::State& state) {
  for (auto _ : state) {
    auto jpg = encodeJpeg(screen(), 90);
    benchmark::DoNotOptimize(jpg);
  }
}
BENCHMARK(BM_EncodeJpegQ90)->Unit(benchmark::kMillisecond);

// What a screenshot with max size 1000 does before encoding: 1170 x 2532 -> 462 x 1000.
void BM_CatmullRomToMaxSize1000(benchmark::State& state) {
  for (auto _ : state) {
    Image small = resizeCatmullRom(screen(), 462, 1000);
    benchmark::DoNotOptimize(small.pix.data());
  }
}
BENCHMARK(BM_CatmullRomToMaxSize1000)->Unit(benchmark::kMillisecond);

// The frame-change hash, run on every decoded frame.
void BM_FrameHash(benchmark::State& state) {
  const Image& img = screen();
  for (auto _ : state) benchmark::DoNotOptimize(frameHash(img.pix.data(), img.pix.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(img.pix.size()));
}
BENCHMARK(BM_FrameHash)->Unit(benchmark::kMillisecond);

// For comparison: byte-wise 64-bit FNV-1a, the hash used before (one serial
// multiply per byte).
uint64_t fnv1aReference(const uint8_t* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; i++) {
    h ^= data[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

void BM_FrameHashFnv1aReference(benchmark::State& state) {
  const Image& img = screen();
  for (auto _ : state) benchmark::DoNotOptimize(fnv1aReference(img.pix.data(), img.pix.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(img.pix.size()));
}
BENCHMARK(BM_FrameHashFnv1aReference)->Unit(benchmark::kMillisecond);

// Chunks of a 64 KiB key frame and thirty 8 KiB delta frames, 1 KiB of H.264 each.
void BM_Reassembly(benchmark::State& state) {
  Chunker chunker(1024);
  std::vector<std::string> chunks;
  size_t bytes = 0;
  for (int i = 0; i < 31; i++) {
    AU unit{static_cast<uint8_t>(i == 0 ? kFlagKey : 0), static_cast<uint32_t>(i * 33),
            std::string(i == 0 ? 65536 : 8192, static_cast<char>(i))};
    for (auto& c : chunker.split(unit)) {
      bytes += c.size();
      chunks.push_back(std::move(c));
    }
  }
  for (auto _ : state) {
    Reassembler re;  // fresh each round: the stream starts at its key frame
    size_t units = 0;
    for (const auto& c : chunks)
      if (auto u = re.Feed(c)) units++;
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Reassembly);

}  // namespace
