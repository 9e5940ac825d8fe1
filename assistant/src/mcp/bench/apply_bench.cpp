// Speed of the registration on a large Claude Code state file (5 MiB): the content digest,
// the span edit alone, and a whole apply with its backup, journal save and fsyncs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>

#include "rudix/mcp/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace rudix::mcp;

constexpr std::size_t kStateBytes = 5u << 20;

// A ~/.claude.json the way a long-used one looks: many projects with their histories.
std::string big_state() {
  std::string s = "{\n  \"numStartups\": 812,\n  \"projects\": {\n";
  // The size is tested before each append, so the text ends past 5 MiB by less than one project
  // plus the closing part.
  for (int i = 0; s.size() < kStateBytes; ++i) {
    if (i) s += ",\n";
    s += "    \"/home/u/work/project-" + std::to_string(i) +
         "\": {\"allowedTools\": [], \"history\": [{\"display\": \"fix the build \\u00e9 " +
         std::string(180, 'x') + "\", \"pastedContents\": {}}], \"lastCost\": 0.25}";
  }
  // The servers object comes after all the projects, so a scan from the start passes the whole
  // history to reach it. It already holds another server, which the edit must keep.
  s += "\n  },\n  \"mcpServers\": {\n    \"mine\": {\"command\": \"my-server\"}\n  }\n}\n";
  return s;
}

const std::string& state() {
  static const std::string s = big_state();
  return s;
}

void BM_Digest(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(digest(state()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * state().size()));
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond);

void BM_EditOnly(benchmark::State& st) {
  Json entry = Json::parse(R"({"command":"/h/bin/tapline","args":["mcp"],"type":"stdio"})");
  for (auto _ : st) benchmark::DoNotOptimize(edit(state(), entry));
}
BENCHMARK(BM_EditOnly)->Unit(benchmark::kMillisecond);

void BM_ApplyWithFsync(benchmark::State& st) {
  std::string tmpl = (fs::temp_directory_path() / "rudix-mcp-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    st.SkipWithError("mkdtemp failed");
    return;
  }
  // Resolves symbolic links in the temporary folder's own path, so home is the real folder.
  fs::path home = fs::canonical(tmpl);
  Machine machine{"", current_places()};
  Mcp mcp = system(home, machine);
  mcp.detected.insert(ClientId::ClaudeCode);
  for (auto _ : st) {
    st.PauseTiming();
    // Each round starts without a journal and with the original file; otherwise later rounds would
    // find the entry already installed. The unnamed stream closes at the end of its statement,
    // before preview reads the file.
    fs::remove_all(home / ".rudix-assistant");
    std::ofstream(home / ".claude.json", std::ios::binary | std::ios::trunc) << state();
    auto rows = preview(mcp, {ClientId::ClaudeCode});
    if (rows[0].error) {
      st.SkipWithError("preview failed");
      // Leaves the loop instead of returning, so the temporary home is still removed below.
      break;
    }
    st.ResumeTiming();
    auto r = apply(mcp, {ClientId::ClaudeCode});
    if (!r.ok() || !r->front().ok) {
      st.SkipWithError("apply failed");
      break;
    }
  }
  fs::remove_all(home);
}
// The count is fixed because each round writes to disk: 20 rounds of 5 MiB are already 100 MiB for
// the state file alone.
BENCHMARK(BM_ApplyWithFsync)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
