// The daemon's side of a screenshot, from a stored frame to the reply line the
// client receives: checks, encoding, base64 and JSON. The frame is the
// simulator's 1170 x 2532 home screen (flat areas, icons and text, like a real
// phone). Bluetooth, the decoder and the client process are not included.
#include <benchmark/benchmark.h>

#include "sim/phone/phone.h"
#include "tapline/board/conn.h"
#include "tapline/verbs/screen.h"

namespace {

using namespace tapline;
using namespace tapline::verbs;
using tapline::board::Conn;

video::ImagePtr phoneScreen() {
  static const video::ImagePtr img = [] {
    sim::Phone phone(sim::PhoneOptions{}, [](std::string) {});
    return phone.render();
  }();
  return img;
}

// A board that mirrors and has delivered a frame; no action since the last look,
// so the handler does not wait for the screen to settle.
std::shared_ptr<Conn> mirroringBoard() {
  auto c = std::make_shared<Conn>("a1b2c3d4e5f6", "Tapline e5f6", "/usr/bin/ffmpeg");
  c->onStatus(R"({"ap":"streaming"})");
  c->frames().setFrame(phoneScreen(), video::SysClock::now());
  return c;
}

void runScreenshot(benchmark::State& state, Request req) {
  auto c = mirroringBoard();
  req.cmd = "screenshot";
  size_t replyBytes = 0;
  for (auto _ : state) {
    std::string line = screenshot(base::Context::background(), *c, req).Encode() + "\n";
    replyBytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["reply_KiB"] = static_cast<double>(replyBytes) / 1024;
}

void BM_ScreenshotPng(benchmark::State& state) {
  runScreenshot(state, Request{});
}
BENCHMARK(BM_ScreenshotPng)->Unit(benchmark::kMillisecond);

void BM_ScreenshotJpeg(benchmark::State& state) {
  runScreenshot(state, Request{.format = "jpeg"});
}
BENCHMARK(BM_ScreenshotJpeg)->Unit(benchmark::kMillisecond);

void BM_ScreenshotJpegQuality50(benchmark::State& state) {
  runScreenshot(state, Request{.format = "jpeg", .quality = 50});
}
BENCHMARK(BM_ScreenshotJpegQuality50)->Unit(benchmark::kMillisecond);

void BM_ScreenshotJpegMaxSize1000(benchmark::State& state) {
  runScreenshot(state, Request{.format = "jpeg", .max_size = 1000});
}
BENCHMARK(BM_ScreenshotJpegMaxSize1000)->Unit(benchmark::kMillisecond);

void BM_ScreenshotPngScaleHalf(benchmark::State& state) {
  runScreenshot(state, Request{.format = "png", .scale = 0.5});
}
BENCHMARK(BM_ScreenshotPngScaleHalf)->Unit(benchmark::kMillisecond);

// One picture of an MJPEG capture at the command line's default quality: the
// per-frame cost that bounds the stream's frame rate.
void BM_MjpegPart(benchmark::State& state) {
  auto img = phoneScreen();
  for (auto _ : state) {
    auto jpeg = encode(*img, "jpeg", 80, 0, 1);
    std::string part = mjpegPart(jpeg->bytes);
    benchmark::DoNotOptimize(part.data());
  }
}
BENCHMARK(BM_MjpegPart)->Unit(benchmark::kMillisecond);

}  // namespace
