// Goals: app_bootstrap warm < 100 ms; an inline command's round trip < 1 ms; an
// event reaches the page < 5 ms after it is emitted; small idle memory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "rudix/bridge/bridge.h"
#include "rudix/bridge/test_client.h"
#include "rudix/commands/dispatcher.h"
#include "rudix/manifest/manifest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Passes events the dispatcher emits on to the bridge. The dispatcher needs a shell before a
// bridge can exist, so the pointer starts null and emit drops events until Rig sets it.
class Shell final : public rudix::commands::Shell {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (bridge) bridge->emit(name, payload);
  }
  bool open() const override { return is_open; }
  rudix::bridge::Bridge* bridge = nullptr;
  std::atomic<bool> is_open{true};
};

// A back end behind a bridge in this process; mock or real resources.
struct Rig {
  // One directory per process id, holding both HOME and the temporary files; the destructor
  // deletes it whole.
  fs::path root;
  std::shared_ptr<Shell> shell = std::make_shared<Shell>();
  std::unique_ptr<rudix::commands::Dispatcher> dispatcher;
  std::unique_ptr<rudix::bridge::Bridge> bridge;

  explicit Rig(bool mock) {
    root = fs::temp_directory_path() / ("rudix_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "home");
    auto env = rudix::commands::Environment::process(rudix::manifest::build_resources_folder());
    std::string home = (root / "home").string();
    // Only HOME and, in mock mode, RUDIX_MOCK get an answer; any other name reads as unset, so
    // settings of the machine running the bench do not come in through this lookup. home is
    // captured by value because the lambda outlives the constructor.
    env.getenv = [mock, home](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "RUDIX_MOCK" && mock) return "1";
      if (std::string(name) == "HOME") return home;
      return std::nullopt;
    };
    env.temp_dir = root;
    dispatcher = std::make_unique<rudix::commands::Dispatcher>(std::move(env), shell);
    bridge = std::move(rudix::bridge::Bridge::start(*dispatcher, {})).value();
    shell->bridge = bridge.get();
  }
  // Undoes the constructor backwards: the shell reports closed and lets go of the bridge, the
  // bridge stops while the dispatcher it was started on still exists, and the files go last.
  ~Rig() {
    shell->is_open = false;
    shell->bridge = nullptr;
    bridge->stop();
    dispatcher.reset();
    fs::remove_all(root);
  }
};

// A 409 counts as a completed round trip; no response at all, or any other status, marks the
// benchmark as failed. When that happens in a call before the timing loop, the loop runs no
// iterations.
void post(httplib::Client& c, const std::string& token, const char* command,
          benchmark::State& state) {
  auto r = c.Post((std::string("/invoke/") + command).c_str(), {{"X-Rudix-Token", token}}, "{}",
                  "application/json");
  if (!r || (r->status != 200 && r->status != 409)) state.SkipWithError("command failed");
}

void BM_BootstrapWarm(benchmark::State& state) {
  Rig rig(state.range(0) == 1);
  httplib::Client c("127.0.0.1", rig.bridge->port());
  post(c, rig.bridge->token(), "app_bootstrap", state);  // creates the back end
  for (auto _ : state) post(c, rig.bridge->token(), "app_bootstrap", state);
  state.SetLabel(state.range(0) == 1 ? "mock resources"
                                     : "real resources (8 MiB images, CLI, decoder)");
}
BENCHMARK(BM_BootstrapWarm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_InlineRoundTrip(benchmark::State& state) {
  Rig rig(true);
  httplib::Client c("127.0.0.1", rig.bridge->port());
  // One connection serves all the calls, so the figure leaves out the TCP connect.
  c.set_keep_alive(true);  // as a page's fetch would
  c.set_tcp_nodelay(true);
  // Untimed, so that the back end already exists when the loop starts.
  post(c, rig.bridge->token(), "app_bootstrap", state);
  for (auto _ : state) post(c, rig.bridge->token(), "mcp_generic_snippet", state);
}
BENCHMARK(BM_InlineRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_EventDelivery(benchmark::State& state) {
  Rig rig(true);
  rudix::bridge::testing::EventReader reader(rig.bridge->port(), rig.bridge->token());
  reader.wait_open();
  // Events accounted for by earlier iterations. The reader's list keeps growing, so the third
  // iteration, with seen at 2, waits for a size of at least 3.
  std::size_t seen = 0;
  for (auto _ : state) {
    auto sent = Clock::now();
    rig.shell->emit("device://changed", nlohmann::ordered_json::array());
    reader.wait_for([&](auto& ev) { return ev.size() > seen; }, std::chrono::seconds(5));
    auto took = Clock::now() - sent;
    ++seen;
    // Only the span from emit to arrival is reported, which is why the benchmark is registered
    // with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_EventDelivery)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Resident memory in KiB. For "VmRSS:   20480 kB", substr(6) drops the label and stol skips the
// blanks and stops at the unit, giving 20480. Returns -1 if the file or the line is absent.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The program itself after a bootstrap in mock mode, left idle for a second.
void BM_IdleRss(benchmark::State& state) {
  fs::path root = fs::temp_directory_path() / ("rudix_bench_rss_" + std::to_string(::getpid()));
  fs::create_directories(root);
  base::proc::Options o;
  o.env = std::map<std::string, std::string>{
      {"RUDIX_MOCK", "1"}, {"HOME", root.string()}, {"TMPDIR", root.string()}};
  o.pipeStdin = false;
  long kib = -1;
  for (auto _ : state) {
    auto child = base::proc::Child::start(RUDIX_ASSISTANT_BIN, {"--no-window"}, o);
    if (!child.ok()) {
      // Leaves the loop rather than the function, so the directory is still removed below.
      state.SkipWithError("cannot start the assistant");
      break;
    }
    std::string line;
    char ch;
    while (::read((*child)->stdoutFd(), &ch, 1) == 1 && ch != '\n') line += ch;
    auto at = line.find("/?token=");
    int port = std::stoi(line.substr(17, at - 17));
    httplib::Client c("127.0.0.1", port);
    c.Post("/invoke/app_bootstrap", {{"X-Rudix-Token", line.substr(at + 8)}}, "{}",
           "application/json");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kib = rss_kib((*child)->pid());
    ::kill((*child)->pid(), SIGTERM);
    (*child)->wait();
  }
  state.counters["idle_rss_MiB"] = static_cast<double>(kib) / 1024.0;
  fs::remove_all(root);
}
// The idle_rss_MiB counter is the result here; the reported time includes the program's start and
// the one-second sleep.
BENCHMARK(BM_IdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
