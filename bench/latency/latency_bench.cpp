// How long a changed screen takes from the simulated phone's encoder to the
// daemon's frame state: the first video chunk of the change leaves the phone,
// the chunks are reassembled and decoded by ffmpeg, and Fresh returns the frame.
// Reported as p50/p95 counters (milliseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "sim/phone/phone.h"
#include "tapline/video/frame_state.h"

namespace {

using Clock = std::chrono::system_clock;

void BM_ChangedFrameToFresh(benchmark::State& state) {
  auto ffmpeg = tapline::video::FFmpeg();
  if (!ffmpeg.ok()) {
    state.SkipWithError("no ffmpeg");
    return;
  }
  tapline::video::FrameHooks hooks;
  hooks.id = "bench";
  hooks.log = [](const std::string&) {};
  hooks.mirror = [] {
    tapline::video::Mirror m;
    m.streaming = true;
    return m;
  };
  tapline::video::FrameState frames(hooks, *ffmpeg);
  frames.newSession();

  std::mutex mu;
  Clock::time_point firstChunkAfter{};  // guarded by mu
  Clock::time_point commandAt{};        // guarded by mu
  sim::Phone phone(sim::PhoneOptions{}, [&](std::string chunk) {
    {
      std::lock_guard lk(mu);
      if (commandAt != Clock::time_point{} && firstChunkAfter == Clock::time_point{})
        firstChunkAfter = Clock::now();
    }
    frames.onVideo(chunk, false);
  });
  if (!phone.start().ok()) {
    state.SkipWithError("phone did not start");
    return;
  }
  auto ctx = base::Context::background();
  frames.Fresh(ctx, {}, std::chrono::seconds(10));  // the first picture

  std::vector<double> ms;
  int step = 0;
  for (auto _ : state) {
    Clock::time_point at;
    {
      std::lock_guard lk(mu);
      firstChunkAfter = {};
      commandAt = Clock::now();
      at = commandAt;
    }
    phone.command(step++ % 2 ? "move 6 0" : "move -6 0");
    auto img = frames.Fresh(ctx, at, std::chrono::seconds(5));
    auto done = Clock::now();
    Clock::time_point sent;
    {
      std::lock_guard lk(mu);
      sent = firstChunkAfter;
      commandAt = {};
    }
    if (!img || sent == Clock::time_point{}) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(done - sent).count());
  }
  phone.stop();
  if (ms.empty()) {
    state.SkipWithError("no frame arrived");
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["samples"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_ChangedFrameToFresh)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
