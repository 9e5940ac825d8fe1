// Cost of the local hearing path up to ffmpeg: parsing and segmenting the
// board's audio records and writing the FLV file, per length of sound. The
// fraction of a core is the reported time per iteration divided by the sound's
// length (the "core_share" counter).
#include <benchmark/benchmark.h>

#include "tapline/audio/audio.h"

namespace {

using namespace tapline::audio;

// AAC-ELD stereo at about 96 kbit/s: 480 samples, ~130 bytes per frame.
constexpr size_t kFrameBytes = 130;

std::vector<std::string> records(int frames) {
  std::vector<std::string> out;
  for (int i = 0; i < frames; i++) {
    std::string p(kHeaderSize + kFrameBytes, static_cast<char>(i));
    p[0] = static_cast<char>(i & 0xFF);
    p[1] = static_cast<char>((i >> 8) & 0xFF);
    p[2] = static_cast<char>(kFlagValid | (i == 0 ? kFlagNew : 0));
    out.push_back(std::move(p));
  }
  // The end mark closes the segment so that it is handed on whole.
  std::string end(3, '\0');
  end[0] = static_cast<char>(frames & 0xFF);
  end[1] = static_cast<char>((frames >> 8) & 0xFF);
  end[2] = static_cast<char>(kFlagValid | kFlagEnd);
  out.push_back(end);
  return out;
}

void BM_SegmentAndFLV(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int frames = seconds * kSampleRate / kFrameSamples;
  auto recs = records(frames);
  const auto frameTime = std::chrono::microseconds(1'000'000LL * kFrameSamples / kSampleRate);
  size_t bytes = 0;
  for (auto _ : state) {
    Segmenter s;
    Time at{};
    for (const auto& r : recs) {
      auto out = s.Add(at, r, false);
      at += frameTime;
      for (const auto& seg : out.Closed) {
        auto flv = FLV(seg.Frames);
        bytes += flv.size();
        benchmark::DoNotOptimize(flv.data());
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Seconds of sound handled per second of CPU; its inverse is the share of a core.
  state.counters["sound_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
  // CPU seconds per second of sound: the share of one core (1u = 0.0001 %).
  state.counters["core_share"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SegmentAndFLV)->Arg(1)->Arg(30);

void BM_FLV(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0)) * kSampleRate / kFrameSamples;
  std::vector<std::string> f(frames, std::string(kFrameBytes, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(FLV(f).data());
}
BENCHMARK(BM_FLV)->Arg(1)->Arg(30);

void BM_Level(benchmark::State& state) {
  // One 30 s segment after ffmpeg: 16 kHz mono 16-bit.
  std::string pcm(30 * 16000 * 2, '\x11');
  for (auto _ : state) benchmark::DoNotOptimize(Level(pcm));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_Level);

}  // namespace
