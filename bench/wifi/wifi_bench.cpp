// The board link over the simulated board's TCP carrier against its pipe: a warm
// JPEG screenshot round trip as a client of the real daemon sees it, and the time
// from "net join" until the session runs over Wi-Fi (loopback). The daemon and the
// simulator are the real programs; the drawn phone streams live H.264.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "testsupport/ports.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One daemon with a paired simulated board for the whole program.
class Rig {
 public:
  static Rig& get() {
    static Rig rig;
    return rig;
  }

  // One request on the daemon's socket; the reply's JSON (null on failure).
  base::Json call(const base::Json& req) {
    auto fd = base::dialUnix(sock_, 5s);
    if (!fd.ok()) return nullptr;
    if (!base::writeAll(fd->get(), req.dump() + "\n").ok()) return nullptr;
    auto line = base::readLine(fd->get(), 64 << 20);
    if (!line.ok()) return nullptr;
    auto j = base::parseJson(*line);
    return j ? *j : base::Json();
  }
  std::string via() {
    auto r = call({{"cmd", "net"}});
    return r.is_object() && r.contains("data") ? r["data"].value("via", "") : "";
  }
  bool waitVia(const std::string& want, std::chrono::milliseconds poll,
               std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (via() == want) return true;
      std::this_thread::sleep_for(poll);
    }
    return false;
  }
  bool ok(const base::Json& reply) {
    return reply.is_object() && reply.value("status", "") == "ok";
  }

 private:
  Rig() {
    root_ = fs::temp_directory_path() / ("wifi_bench_" + std::to_string(::getpid()));
    fs::create_directories(root_);
    std::string home = (root_ / "home").string();
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    sock_ = home + "/daemon.sock";
    std::string port = std::to_string(testsupport::freeLoopbackPort());
    ::setenv("TAPLINE_HOME", home.c_str(), 1);
    ::setenv("TAPLINE_SIM", TAPLINE_SIM_BIN, 1);
    ::setenv("CLI_SIM_NVS", (root_ / "board.nvs").c_str(), 1);
    ::setenv("SIM_WIFI_PORT", port.c_str(), 1);
    ::setenv("TAPLINE_WIFI_PORT", port.c_str(), 1);
    base::proc::Options o;
    o.pipeStdin = false;
    o.pipeStdout = false;
    auto d = base::proc::Child::start(TAPLINE_BIN, {"daemon", "--idle-timeout", "0"}, o);
    if (!d.ok()) std::abort();
    daemon_ = std::move(*d);
    for (int i = 0; i < 100 && !fs::exists(sock_); i++) std::this_thread::sleep_for(50ms);
    if (!ok(call({{"cmd", "pair"}}))) std::abort();
  }
  ~Rig() {
    (void)call({{"cmd", "stop"}});
    daemon_->wait();
    fs::remove_all(root_);
  }

  fs::path root_;
  std::string sock_;
  std::unique_ptr<base::proc::Child> daemon_;
};

void screenshots(benchmark::State& state, const std::string& via) {
  auto& rig = Rig::get();
  if (via == "wifi") {
    rig.call({{"cmd", "net"}, {"text", std::string("join bench\0pw", 13)}});
  } else {
    rig.call({{"cmd", "net"}, {"text", "via ble"}});
  }
  if (!rig.waitVia(via, 50ms)) {
    state.SkipWithError(("the session did not get onto " + via).c_str());
    return;
  }
  base::Json req = {{"cmd", "screenshot"}, {"format", "jpeg"}};
  // Warm: the decoder has a picture from this carrier's stream.
  for (int i = 0; i < 3; i++) rig.call(req);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = rig.call(req);
    if (!rig.ok(r)) {
      state.SkipWithError("screenshot failed");
      break;
    }
    bytes = r["data"].value("data", "").size();
  }
  state.counters["reply_KiB"] = static_cast<double>(bytes) / 1024;
  if (rig.via() != via) state.SkipWithError("the carrier changed during the run");
}

void BM_ScreenshotJpegOverPipe(benchmark::State& state) {
  screenshots(state, "ble");
}
BENCHMARK(BM_ScreenshotJpegOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenshotJpegOverTcp(benchmark::State& state) {
  screenshots(state, "wifi");
}
BENCHMARK(BM_ScreenshotJpegOverTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

// From sending "net join" to the first "net" report that says "wifi", polled every
// 5 ms; back on the pipe between runs ("via ble").
void BM_JoinToSessionOnWifi(benchmark::State& state) {
  auto& rig = Rig::get();
  for (auto _ : state) {
    state.PauseTiming();
    rig.call({{"cmd", "net"}, {"text", "via ble"}});
    if (!rig.waitVia("ble", 5ms)) {
      state.SkipWithError("did not come back to the pipe");
      break;
    }
    state.ResumeTiming();
    rig.call({{"cmd", "net"}, {"text", std::string("join bench\0pw", 13)}});
    if (!rig.waitVia("wifi", 5ms)) {
      state.SkipWithError("did not move to Wi-Fi");
      break;
    }
  }
}
BENCHMARK(BM_JoinToSessionOnWifi)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
