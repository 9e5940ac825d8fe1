// A scripted agent's whole task through `tapline mcp`, as an AI client runs it:
// start the server, initialize, list the tools, look at the screen, open Notes
// (its icon, then its text field), type Chinese, look again to verify, and go
// Home. The iteration time is the task's wall time; each step's mean is a
// counter in milliseconds. Three starting points: right after a fresh pair (the
// first tap calibrates the pointer), with the calibration the daemon made in an
// earlier task, and with that calibration saved but the daemon started anew.
//
// The agent knows the simulator's Home Screen: Notes is the first icon, centred
// at 14 % of the width and 13 % of the height; its text field spans 12-40 % of
// the height. Each task is checked twice: in the verifying screenshot the field
// holds dark text (the empty field shows only a grey hint), and the simulator's
// own state says what was typed and that the phone is back Home.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "line_reader.h"
#include "sim_home.h"
#include "tapline/daemon/client.h"
#include "tapline/video/image.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChinese = "你好世界";
constexpr const char* kPinyin = "nihaoshijie";
// Where the agent taps, as fractions of the screenshot.
constexpr double kNotesX = 0.14, kNotesY = 0.13;
constexpr double kFieldX = 0.5, kFieldY = 0.26;
// The text field's inside, as fractions, and what counts as ink in it: the
// typed text is black, the hint grey (170) and the pointer mid-grey (90).
constexpr double kFieldX0 = 0.08, kFieldX1 = 0.92, kFieldY0 = 0.13, kFieldY1 = 0.39;
constexpr int kInk = 50;
constexpr int kMinInkPixels = 40;  // a few letters' strokes at any screenshot size

// The steps in the order the agent takes them; their counters carry these names.
const std::vector<std::string>& stepNames() {
  static const std::vector<std::string> names{"initialize_ms", "tools_list_ms", "screenshot_ms",
                                              "tap_notes_ms",  "tap_field_ms",  "type_text_ms",
                                              "verify_ms",     "home_ms"};
  return names;
}

// One `tapline mcp` child and the JSON-RPC lines exchanged with it.
class McpPipe {
 public:
  std::string error;

  explicit McpPipe(const base::proc::Options& opts) {
    auto child = base::proc::Child::start(TAPLINE_BIN, {"mcp"}, opts);
    if (!child.ok()) {
      error = child.error().message();
      return;
    }
    child_ = std::move(*child);
    lines_ = std::make_unique<bench::LineReader>(child_->stdoutFd());
  }
  ~McpPipe() {
    if (child_) child_->closeStdin(), child_->wait();
  }
  McpPipe(const McpPipe&) = delete;
  McpPipe& operator=(const McpPipe&) = delete;

  // A request and its reply's result; none (and error set) when the reply is
  // missing or an error.
  std::optional<base::Json> request(const std::string& method, const base::Json& params) {
    base::Json msg{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
    if (!params.is_null()) msg["params"] = params;
    if (!send(msg)) return std::nullopt;
    for (;;) {
      std::string line = lines_->next();
      if (line.empty()) {
        error = method + ": the server closed its output";
        return std::nullopt;
      }
      auto reply = base::parseJson(line);
      if (!reply || !reply->is_object() || reply->value("id", -1) != id_) continue;
      if (!reply->contains("result")) {
        error = method + ": " + line.substr(0, 300);
        return std::nullopt;
      }
      return (*reply)["result"];
    }
  }

  // A tool's result; none (and error set) when the tool reports an error.
  std::optional<base::Json> tool(const std::string& name, const base::Json& args) {
    auto r = request("tools/call", base::Json{{"name", name}, {"arguments", args}});
    if (!r) return r;
    if (r->value("isError", true)) {
      error = name + ": " + r->dump().substr(0, 300);
      return std::nullopt;
    }
    return r;
  }

  bool send(const base::Json& msg) {
    if (!child_) return false;
    return base::writeAll(child_->stdinFd(), msg.dump() + "\n").ok();
  }

 private:
  std::unique_ptr<base::proc::Child> child_;
  std::unique_ptr<bench::LineReader> lines_;
  int id_ = 0;
};

// The picture of a screenshot tool result.
std::optional<tapline::video::Image> picture(const base::Json& result) {
  for (const auto& item : result.value("content", base::Json::array())) {
    if (item.value("type", "") != "image") continue;
    auto bytes = base::base64Decode(item.value("data", ""));
    if (!bytes) return std::nullopt;
    auto img = tapline::video::decodeImage(*bytes);
    if (!img.ok()) return std::nullopt;
    return *img;
  }
  return std::nullopt;
}

// Dark pixels inside the Notes text field.
int inkInField(const tapline::video::Image& img) {
  int ink = 0;
  for (int y = static_cast<int>(kFieldY0 * img.height); y < static_cast<int>(kFieldY1 * img.height);
       y++)
    for (int x = static_cast<int>(kFieldX0 * img.width); x < static_cast<int>(kFieldX1 * img.width);
         x++) {
      const uint8_t* p = img.at(x, y);
      if (p[0] < kInk && p[1] < kInk && p[2] < kInk) ink++;
    }
  return ink;
}

// The simulated phone's own account (view, typed text), past the MCP server.
std::optional<base::Json> simState(const bench::SimHome& h) {
  tapline::daemon::Client client{h.dir + "/home", ""};
  auto raw = client.roundTrip(tapline::daemon::Request{.cmd = "send", .text = "sim state"});
  if (!raw.ok()) return std::nullopt;
  auto resp = base::parseJson(*raw);
  if (!resp || resp->value("status", "") != "ok") return std::nullopt;
  return base::parseJson(resp->value("data", base::Json::object()).value("reply", ""));
}

struct Task {
  std::vector<double> ms;  // per step, in the order of stepNames
  double total = 0;
  std::string error;
};

// The agent's task on a fresh `tapline mcp`, each step timed.
Task runTask(bench::SimHome& h) {
  Task t;
  auto start = Clock::now();
  auto mark = start;
  auto lap = [&] {
    auto now = Clock::now();
    t.ms.push_back(std::chrono::duration<double, std::milli>(now - mark).count());
    mark = now;
  };
  auto fail = [&](const std::string& why) {
    t.error = why;
    return t;
  };

  McpPipe mcp(h.opts);
  if (!mcp.error.empty()) return fail(mcp.error);
  if (!mcp.request("initialize", base::Json{{"protocolVersion", "2025-06-18"},
                                            {"capabilities", base::Json::object()},
                                            {"clientInfo", {{"name", "agent_bench"}}}}))
    return fail(mcp.error);
  mcp.send(base::Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  lap();

  auto tools = mcp.request("tools/list", nullptr);
  if (!tools) return fail(mcp.error);
  if (tools->dump().find("\"type_text\"") == std::string::npos) return fail("no type_text tool");
  lap();

  auto first = mcp.tool("screenshot", base::Json::object());
  if (!first) return fail(mcp.error);
  auto shot = picture(*first);
  if (!shot) return fail("the first screenshot holds no picture");
  lap();

  auto at = [&](double fx, double fy) {
    return base::Json{{"x", fx * shot->width}, {"y", fy * shot->height}};
  };
  if (!mcp.tool("tap", at(kNotesX, kNotesY))) return fail(mcp.error);
  lap();
  if (!mcp.tool("tap", at(kFieldX, kFieldY))) return fail(mcp.error);
  lap();

  auto typed = mcp.tool("type_text", base::Json{{"text", kChinese}});
  if (!typed) return fail(mcp.error);
  if (typed->dump().find(kPinyin) == std::string::npos)
    return fail("type_text did not report the pinyin: " + typed->dump().substr(0, 300));
  lap();

  auto verify = mcp.tool("screenshot", base::Json::object());
  if (!verify) return fail(mcp.error);
  auto seen = picture(*verify);
  if (!seen) return fail("the verifying screenshot holds no picture");
  if (int ink = inkInField(*seen); ink < kMinInkPixels)
    return fail("the verifying screenshot shows no text in the field (" + std::to_string(ink) +
                " dark pixels)");
  lap();

  if (!mcp.tool("press_button", base::Json{{"button", "HOME"}})) return fail(mcp.error);
  lap();
  t.total = std::chrono::duration<double, std::milli>(mark - start).count();
  return t;
}

// The task, then the simulator's word on it: the pinyin was added to what Notes
// held before, and the phone is on the Home Screen. Without a prior state (a
// daemon about to start runs a new simulator) Notes held nothing.
Task checkedTask(bench::SimHome& h, const std::optional<base::Json>& before) {
  Task t = runTask(h);
  if (!t.error.empty()) return t;
  auto after = simState(h);
  if (!after) return Task{.error = "no simulator state after the task"};
  std::string want = (before ? before->value("typed", "") : "") + kPinyin;
  if (after->value("typed", "") != want)
    return Task{.error = "Notes holds \"" + after->value("typed", "") + "\", not \"" + want + "\""};
  if (after->value("view", "") != "home")
    return Task{.error = "the phone shows " + after->value("view", "") + ", not home"};
  return t;
}

Task checkedTask(bench::SimHome& h) {
  auto before = simState(h);
  if (!before) return Task{.error = "no simulator state before the task"};
  return checkedTask(h, before);
}

// Accumulates the step times over the iterations and reports their means.
class StepTimes {
 public:
  bool add(benchmark::State& state, const Task& t) {
    if (!t.error.empty()) {
      state.SkipWithError(t.error.c_str());
      return false;
    }
    state.SetIterationTime(t.total / 1000);
    for (size_t i = 0; i < t.ms.size(); i++) sums_[i] += t.ms[i];
    runs_++;
    return true;
  }
  void report(benchmark::State& state) const {
    if (runs_ == 0) return;
    for (size_t i = 0; i < stepNames().size(); i++)
      state.counters[stepNames()[i]] = sums_.at(i) / runs_;
  }

 private:
  std::map<size_t, double> sums_;
  int runs_ = 0;
};

int freshHomes = 0;

// Each task on a board paired just before: nothing calibrated yet.
void BM_AgentTaskFromFreshPair(benchmark::State& state) {
  StepTimes steps;
  for (auto _ : state) {
    bench::SimHome h("agent_bench_fresh" + std::to_string(++freshHomes));
    if (!h.run({"pair"})) return state.SkipWithError("pair failed");
    if (!steps.add(state, checkedTask(h))) return;
  }
  steps.report(state);
}
BENCHMARK(BM_AgentTaskFromFreshPair)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// One home whose first task calibrated the pointer; the daemon keeps running.
bench::SimHome& calibratedHome(benchmark::State& state) {
  static bench::SimHome h("agent_bench_calibrated");
  static std::string error = [] {
    if (!h.run({"pair"})) return std::string("pair failed");
    return checkedTask(h).error;
  }();
  if (!error.empty()) state.SkipWithError(("first task: " + error).c_str());
  return h;
}

void BM_AgentTaskCalibrated(benchmark::State& state) {
  auto& h = calibratedHome(state);
  if (state.error_occurred()) return;
  StepTimes steps;
  for (auto _ : state)
    if (!steps.add(state, checkedTask(h))) return;
  steps.report(state);
}
BENCHMARK(BM_AgentTaskCalibrated)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The saved calibration read by a daemon that starts with the task: the first
// tool call starts it, and it connects to a newly started simulator.
void BM_AgentTaskSavedCalibrationNewDaemon(benchmark::State& state) {
  auto& h = calibratedHome(state);
  if (state.error_occurred()) return;
  StepTimes steps;
  for (auto _ : state) {
    if (!h.run({"daemon", "stop"})) return state.SkipWithError("daemon stop failed");
    if (!steps.add(state, checkedTask(h, std::nullopt))) return;
  }
  steps.report(state);
}
BENCHMARK(BM_AgentTaskSavedCalibrationNewDaemon)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
