// The BlueZ transport's speed. Over fake-bluez on a private bus: frames per second
// and bytes per second from the board to this process at the usual MTUs (the fake
// sends bursts of frames on request, as notifications cut to the MTU). In process:
// what our own code adds per frame (cutting into values, joining, queueing), without
// the bus and the kernel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tapline/carrier/ble.h"
#include "tapline/carrier/chan_link.h"
#include "tapline/carrier/gatt_chunks.h"
#include "test_bus.h"

using namespace std::chrono_literals;

namespace {

using tapline::carrier::BLE;

constexpr size_t kBurst = 256;  // frames per request

std::string floodRequest(size_t count, size_t size) {
  return std::string{static_cast<char>(0x7E), static_cast<char>(count & 0xff),
                     static_cast<char>(count >> 8), static_cast<char>(size & 0xff),
                     static_cast<char>(size >> 8)};
}

// Board-to-CLI frames through BlueZ's D-Bus and notification descriptor paths.
// Arguments: MTU, frame size, notifications as property changes (1) or by descriptor (0).
void BM_BoardToCli(benchmark::State& state) {
  const auto mtu = state.range(0);
  const auto size = static_cast<size_t>(state.range(1));
  const bool values = state.range(2) != 0;
  auto dir = std::filesystem::temp_directory_path() / ("bluez_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto bus = sim::bluez::TestBus::start();
  if (!bus.ok()) return state.SkipWithError(bus.error().message().c_str());
  auto started = (*bus)->startFake(FAKE_BLUEZ_BIN, {{"FAKE_BLUEZ_MTU", std::to_string(mtu)},
                                                    {"FAKE_BLUEZ_FLOOD", "1"},
                                                    {"FAKE_BLUEZ_NOTIFY", values ? "value" : "fd"},
                                                    {"SIM_PHONE", "plain"},
                                                    {"CLI_SIM_NVS", (dir / "board.nvs").string()}});
  if (!started.ok()) return state.SkipWithError(started.error().message().c_str());
  ::setenv("TAPLINE_BLUEZ_BUS", (*bus)->address().c_str(), 1);
  {
    BLE ble;
    auto ctx = base::Context::background();
    auto found = ble.Scan(ctx, 300ms);
    if (!found.ok() || found->size() != 1) return state.SkipWithError("no board found");
    auto link = ble.Connect(ctx, (*found)[0]);
    if (!link.ok()) return state.SkipWithError(link.error().message().c_str());
    size_t frames = 0;
    for (auto _ : state) {
      if (!(*link)->Write(floodRequest(kBurst, size)).ok()) return state.SkipWithError("write");
      for (size_t i = 0; i < kBurst; i++) {
        auto f = (*link)->Recv().recvFor(30s);
        if (!f || f->size() != size) return state.SkipWithError("frame lost or damaged");
        frames++;
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(frames * size));
    (void)(*link)->Close();
  }
  ::unsetenv("TAPLINE_BLUEZ_BUS");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BoardToCli)
    ->ArgNames({"mtu", "size", "values"})
    ->Args({185, 1040, 0})
    ->Args({517, 1040, 0})
    ->Args({185, 1040, 1})
    ->Args({517, 1040, 1})
    ->Args({517, 180, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Our share of one frame: cut into values by the board side, joined by the reader,
// queued on the link and taken by the session's reader. Argument: MTU; frames of a
// video record's size (1 KiB of H.264 plus header and tag).
void BM_PerFrameOverhead(benchmark::State& state) {
  const size_t unit = static_cast<size_t>(state.range(0)) - tapline::carrier::kAttHeader;
  std::string frame(1040, '\x11');
  tapline::carrier::chanLink link([](std::string_view) { return base::Ok(); }, nullptr);
  tapline::carrier::PieceJoiner joiner;
  for (auto _ : state) {
    for (auto& v : tapline::carrier::splitFrame(frame, unit)) {
      if (joiner.add(v)) link.deliver(joiner.take());
    }
    auto got = link.Recv().recvFor(1s);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PerFrameOverhead)->Arg(23)->Arg(185)->Arg(517)->Unit(benchmark::kMicrosecond);

}  // namespace
