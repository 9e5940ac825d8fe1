// Throughput of the ROM-loader client: SLIP framing of one flash block, and a whole
// 8 MiB image written and verified through the simulated loader on a pty.
#include <algorithm>
#include <random>

#include <benchmark/benchmark.h>

#include "rudix/flash/flasher.h"
#include "sim/romloader/romloader.h"

namespace {

using namespace rudix;

// Reports one fixed port, so that discovery finds the simulator and not the machine's real serial
// ports.
class OnePort final : public device::PortEnumerator {
 public:
  explicit OnePort(device::PortInfo p) : p_(std::move(p)) {}
  device::SerialResult<std::vector<device::PortInfo>> ports() override { return std::vector{p_}; }
  device::PortInfo p_;
};

// The fixed seed gives the same bytes on every run, which keeps results comparable.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void BM_SlipEncodeBlock(benchmark::State& state) {
  auto block = random_bytes(flash::kFlashBlockSize + 24);
  for (auto _ : state) benchmark::DoNotOptimize(flash::slip_encode(block));
  // Counts the bytes before framing; the decode benchmark counts the encoded frame, which is
  // longer because SLIP escapes some bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_SlipEncodeBlock);

void BM_SlipDecodeBlock(benchmark::State& state) {
  auto frame = flash::slip_encode(random_bytes(flash::kFlashBlockSize + 24));
  for (auto _ : state) {
    // A new decoder for each round, so no state carries over from the previous frame.
    flash::SlipDecoder decoder;
    std::optional<std::vector<std::uint8_t>> packet;
    for (std::uint8_t b : frame) {
      if (auto p = decoder.push(b)) packet = std::move(p);
    }
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_SlipDecodeBlock);

// arg 0: plain blocks, 1: deflated, 2: deflated and mostly erased, as board images are
// (256 KiB of code and data, then 0xFF).
void BM_FlashEightMiBIntoSimulator(benchmark::State& state) {
  auto image = random_bytes(8u << 20);
  // Keeps the first 262144 bytes random and sets the other 8126464 to 0xFF.
  if (state.range(0) == 2) std::fill(image.begin() + (256 << 10), image.end(), 0xFF);
  for (auto _ : state) {
    // Each round starts its own simulator, so starting it and connecting are part of the measured
    // time.
    auto sim = sim::romloader::LoaderSim::start({});
    device::PortInfo port{sim.value()->path(), true, device::kEspressifVid, device::kBootloaderPid};
    auto ports = std::make_shared<device::SystemPorts>(std::make_shared<OnePort>(port),
                                                       device::termios_opener());
    flash::SerialFlasherOptions options;
    options.target = flash::SerialFlasherOptions::Target::SimulatedPort;
    options.compress = state.range(0) != 0;
    flash::SerialFlasher flasher(ports, options);
    auto session = flasher.connect(*device::candidate(port));
    // The checks run in order and stop at the first failure, so nothing is verified after a failed
    // write.
    if (!session.ok() || !(*session)->write(image, {}).ok() || !(*session)->verify(image).ok()) {
      state.SkipWithError("flash failed");
      return;
    }
  }
  // The image counts once per round, although it is both written and verified.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
// Two fixed rounds per argument, instead of letting the library pick a number.
BENCHMARK(BM_FlashEightMiBIntoSimulator)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
