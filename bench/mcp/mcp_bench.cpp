// What an AI client waits for: a tools/list round trip through `tapline mcp`,
// warm screenshots at 1568 px (through MCP as PNG, and as JPEG straight from the
// daemon) and at full size (PNG from the daemon), the Catmull-Rom downscale they
// need, and what recording a screenshot in the history adds. Screenshot figures
// include the CPU the daemon spent per call (daemon_cpu_ms).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "base/files.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"
#include "line_reader.h"
#include "tapline/daemon/client.h"
#include "tapline/history/history.h"
#include "tapline/video/image.h"

namespace {

namespace fs = std::filesystem;

// A picture with the detail of a phone screen: flat areas, edges and noise.
tapline::video::Image phoneLike(int w, int h) {
  tapline::video::Image img(w, h);
  std::mt19937 rng(7);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      bool icon = (x / 120 + y / 140) % 3 == 0;
      p[0] = static_cast<uint8_t>(icon ? 40 + rng() % 30 : 230);
      p[1] = static_cast<uint8_t>(icon ? 120 : 232 - (y * 40 / h));
      p[2] = static_cast<uint8_t>(x * 255 / w);
      p[3] = 255;
    }
  return img;
}

void BM_Downscale1568(benchmark::State& state) {
  auto src = phoneLike(1170, 2532);
  for (auto _ : state) {
    auto out = tapline::video::resizeCatmullRom(src, 725, 1568);
    benchmark::DoNotOptimize(out.pix.data());
  }
}
BENCHMARK(BM_Downscale1568)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// recordShot's work: the thumbnail and one appended record with its JPEG.
void BM_HistoryPerScreenshot(benchmark::State& state) {
  auto frame = phoneLike(1170, 2532);
  fs::path dir = fs::temp_directory_path() / ("bench_runs_" + std::to_string(::getpid()));
  tapline::history::Recorder rec;
  rec.Dir = dir.string();
  for (auto _ : state) {
    auto thumb = tapline::history::Thumb(frame, 0);
    auto st = rec.Write("llm", base::Json{{"role", "screenshot"}, {"width", 725}, {"height", 1568}},
                        *thumb);
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_HistoryPerScreenshot)->Unit(benchmark::kMillisecond);

#ifdef TAPLINE_BIN
// A paired simulated board behind a daemon, and one `tapline mcp` talking to it.
struct Session {
  std::string home;
  std::map<std::string, std::string> env;
  std::unique_ptr<base::proc::Child> mcp;
  std::string error;
  int id = 0;
  std::unique_ptr<bench::LineReader> replies;

  Session() {
    home = (fs::temp_directory_path() / ("bench_mcp_" + std::to_string(::getpid()))).string();
    fs::create_directories(home);
    env = {{"TAPLINE_HOME", home},
           {"TAPLINE_SIM", TAPLINE_SIM_BIN},
           {"CLI_SIM_NVS", home + "/sim.nvs"},
           {"PATH", "/usr/bin:/bin"}};
    base::proc::Options o;
    o.env = env;
    auto paired = base::proc::run(base::Context::background(), TAPLINE_BIN, {"pair"}, "",
                                  std::chrono::seconds(60), o);
    if (!paired.ok() || paired->exitCode != 0) {
      error = "pair failed: " + (paired.ok() ? paired->out : paired.error().message());
      return;
    }
    auto child = base::proc::Child::start(TAPLINE_BIN, {"mcp"}, o);
    if (!child.ok()) {
      error = child.error().message();
      return;
    }
    mcp = std::move(*child);
    replies = std::make_unique<bench::LineReader>(mcp->stdoutFd());
  }
  ~Session() {
    if (mcp) mcp->closeStdin(), mcp->wait();
    base::proc::Options o;
    o.env = env;
    (void)base::proc::run(base::Context::background(), TAPLINE_BIN, {"daemon", "stop"}, "",
                          std::chrono::seconds(30), o);
    std::error_code ec;  // the daemon may still be removing its socket
    fs::remove_all(home, ec);
  }
  // One request line in, its reply line out.
  std::string rpc(const std::string& method, const std::string& params) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" +
                       method + "\"" + (params.empty() ? "" : ",\"params\":" + params) + "}\n";
    if (!base::writeAll(mcp->stdinFd(), line).ok()) return "";
    return replies->next();
  }
  // Sends one message line as it is.
  bool send(const std::string& line) { return base::writeAll(mcp->stdinFd(), line + "\n").ok(); }
  // Reads replies until the one with this id; empty when output ends first.
  std::string replyTo(int want) {
    for (;;) {
      std::string reply = replies->next();
      if (reply.empty()) return reply;
      auto j = base::parseJson(reply);
      if (j && j->is_object() && j->value("id", -1) == want) return reply;
    }
  }
};

// CPU seconds (user + system) a process has used so far, from /proc; 0 when unknown.
double cpuSeconds(pid_t pid) {
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  auto fields = base::split(stat->substr(close + 2), " ");
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The daemon serving home: the process whose socket is home/daemon.sock is not
// our child, so it is found by its environment.
pid_t daemonPid(const std::string& home) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = base::readFile(e.path().string() + "/cmdline");
    auto env = base::readFile(e.path().string() + "/environ");
    if (!cmd.ok() || !env.ok()) continue;
    if (cmd->find(std::string("daemon\0", 7)) == std::string::npos) continue;
    if (env->find("TAPLINE_HOME=" + home + std::string(1, '\0')) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Wall times on a busy machine mostly measure waiting for a core; the CPU the
// daemon and the MCP process spend per call does not.
struct ServerCpu {
  pid_t daemon, mcp;
  double start;
  double daemonStart;
  ServerCpu(pid_t d, pid_t m)
      : daemon(d), mcp(m), start(total()), daemonStart(d > 0 ? cpuSeconds(d) : 0) {}
  double total() const { return (daemon > 0 ? cpuSeconds(daemon) : 0) + cpuSeconds(mcp); }
  void report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    double n = static_cast<double>(state.iterations());
    state.counters["server_cpu_ms"] = (total() - start) * 1000 / n;
    if (daemon > 0) state.counters["daemon_cpu_ms"] = (cpuSeconds(daemon) - daemonStart) * 1000 / n;
  }
};

Session& session() {
  static Session s;
  return s;
}

void BM_McpToolsList(benchmark::State& state) {
  auto& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  ServerCpu cpu(-1, s.mcp->pid());
  for (auto _ : state) {
    auto reply = s.rpc("tools/list", "");
    if (reply.find("memory_add") == std::string::npos) state.SkipWithError("no tool list");
  }
  cpu.report(state);
}
BENCHMARK(BM_McpToolsList)->Unit(benchmark::kMicrosecond);

void BM_McpScreenshotPng1568(benchmark::State& state) {
  auto& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  s.rpc("tools/call", R"({"name":"screenshot","arguments":{}})");  // warm: video decoding
  size_t bytes = 0;
  ServerCpu cpu(daemonPid(s.home), s.mcp->pid());
  for (auto _ : state) {
    auto reply = s.rpc("tools/call", R"({"name":"screenshot","arguments":{}})");
    if (reply.find("x1568 screenshot") == std::string::npos)
      return state.SkipWithError(("no 1568 screenshot: " + reply.substr(0, 300)).c_str());
    bytes = reply.size();
  }
  cpu.report(state);
  state.counters["reply_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_McpScreenshotPng1568)->Unit(benchmark::kMillisecond);

// The same picture as JPEG: the daemon request an MCP screenshot makes, with format jpeg.
void BM_DaemonScreenshotJpeg1568(benchmark::State& state) {
  auto& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  tapline::daemon::Client client{s.home, ""};
  tapline::daemon::Request req{.cmd = "screenshot", .format = "jpeg", .max_size = 1568};
  size_t bytes = 0;
  ServerCpu cpu(daemonPid(s.home), -1);
  for (auto _ : state) {
    auto reply = client.roundTrip(req);
    if (!reply.ok() || reply->find("\"height\":1568") == std::string::npos)
      return state.SkipWithError("no 1568 JPEG screenshot");
    bytes = reply->size();
  }
  cpu.report(state);
  state.counters["reply_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_DaemonScreenshotJpeg1568)->Unit(benchmark::kMillisecond);
// A full-size PNG (1170 x 2532) straight from the daemon: what `tapline screenshot`
// asks for by default.
void BM_DaemonScreenshotPngFullSize(benchmark::State& state) {
  auto& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  tapline::daemon::Client client{s.home, ""};
  tapline::daemon::Request req{.cmd = "screenshot"};
  size_t bytes = 0;
  ServerCpu cpu(daemonPid(s.home), -1);
  for (auto _ : state) {
    auto reply = client.roundTrip(req);
    if (!reply.ok() || reply->find("\"height\":2532") == std::string::npos)
      return state.SkipWithError("no full-size PNG screenshot");
    bytes = reply->size();
  }
  cpu.report(state);
  state.counters["reply_KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_DaemonScreenshotPngFullSize)->Unit(benchmark::kMillisecond);

// An agent that gives up on a long type_text: a ping sent while the text is being
// typed (answered by the reader at once, not after the typing), then the
// cancellation, and how long until the next tool call is answered (the typing
// stops between board commands instead of running to its end). The iteration time
// is the ping's round trip.
void BM_McpPingAndCancelDuringLongType(benchmark::State& state) {
  auto& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::string text(2000, 'a');
  auto typeCall = [&](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"type_text","arguments":{"text":")" + text +
           R"("}}})";
  };
  // For scale: the same text typed to its end, which is what a cancellation used
  // to cost when it was read only after the call.
  auto whole = std::chrono::steady_clock::now();
  int full = ++s.id;
  s.send(typeCall(full));
  if (s.replyTo(full).empty()) return state.SkipWithError("no reply to the whole text");
  state.counters["whole_text_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - whole).count();
  double cancelToNext = 0;
  for (auto _ : state) {
    int call = ++s.id;
    s.send(typeCall(call));
    int ping = ++s.id;
    auto sent = std::chrono::steady_clock::now();
    s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(ping) + R"(,"method":"ping"})");
    if (s.replyTo(ping).empty()) return state.SkipWithError("no ping reply");
    auto answered = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(answered - sent).count());
    s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::to_string(call) + "}}");
    auto cancelled = std::chrono::steady_clock::now();
    int next = ++s.id;
    s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(next) +
           R"(,"method":"tools/call","params":{"name":"device_info","arguments":{}}})");
    if (s.replyTo(next).empty()) return state.SkipWithError("no reply after the cancellation");
    cancelToNext +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cancelled)
            .count();
  }
  if (state.iterations() > 0)
    state.counters["cancel_to_next_call_ms"] =
        cancelToNext / static_cast<double>(state.iterations());
}
BENCHMARK(BM_McpPingAndCancelDuringLongType)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
#endif

}  // namespace
