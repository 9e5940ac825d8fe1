// How long the daemon takes for an unaimed tap, without the fixed 150 ms it
// waits afterwards for the phone to register it: the io request through
// Server::Do, the pointer model's moves and the click, each sealed, sent to the
// board's protocol engine in this process and answered. No socket, no CLI start.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "fake_board.h"
#include "tapline/server/server.h"
#include "tapline/pointer/pointer.h"

namespace {

namespace fs = std::filesystem;
using namespace tapline::board;
using tapline::daemon::Request;
using tapline::server::Server;

void BM_TapWithoutAim(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("tap_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto radio = std::make_shared<fake::FakeRadio>();
  fake::FakeBoard board((dir / "nvs").string(), "a1b2c3d4e5f6", sim::board::Settings{});
  radio->boards.push_back(&board);
  Server server;
  server.Config = *tapline::config::Config::LoadFrom(dir.string());
  server.Dir = dir.string();
  server.Transport = radio;
  auto ctx = base::Context::background();
  if (server.Do(ctx, Request{.cmd = "pair"}).status != "ok") {
    state.SkipWithError("pairing failed");
    return;
  }
  // A calibrated model, so that the tap does not start a calibration.
  std::string file = tapline::pointer::calibrationFile(dir.string(), board.idHex(), "sim-phone");
  (void)base::writeFileAtomic(file, R"({"w":400,"h":866,"moves":"axis","v":4,"ox":0,"oy":0})");
  auto c = server.boards().conn(ctx, board.idHex());
  if (!c.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  auto p = (*c)->pointer(dir.string());
  p->Sleep = [](const base::Context&, base::Duration) { return base::Ok(); };

  double x = 100;
  for (auto _ : state) {
    x = x > 1000 ? 100 : x + 37;  // a different point each time, as taps are
    auto r = server.Do(ctx, Request{.cmd = "tap", .pts = {x, 1200}});
    if (r.status != "ok") {
      state.SkipWithError(r.error.c_str());
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TapWithoutAim)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
