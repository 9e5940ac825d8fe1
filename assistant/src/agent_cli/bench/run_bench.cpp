// What every operation pays before the CLI does anything: the digests of the installed
// CLI and decoder (read whole and hashed before each run), and one whole run of a CLI
// that answers at once.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "rudix/agent_cli/agent_cli.h"
#include "rudix/agent_cli/runner.h"
#include "rudix/manifest/format.h"
#include "rudix/manifest/manifest.h"

namespace {

namespace fs = std::filesystem;
using namespace rudix;

// The packed resources of this build, installed once into a scratch home.
struct Installed {
  fs::path base = fs::temp_directory_path() / ("rudix_agent_bench_" + std::to_string(::getpid()));
  std::unique_ptr<agent_cli::ProcessAgentCli> cli;
  Installed() {
    fs::remove_all(base);
    fs::create_directories(base / "h");
    auto loaded = manifest::load(manifest::build_resources_folder(), manifest::Mode::Real);
    if (!loaded.ok()) return;
    agent_cli::ProcessOptions o;
    o.root = base / "h" / ".rudix-assistant";
    o.resources = loaded->folder;
    o.cli_hash = loaded->manifest.cli.sha256;
    o.decoder_hash = loaded->manifest.decoder.sha256;
    o.cli_version = loaded->manifest.cli.version;
    cli = std::make_unique<agent_cli::ProcessAgentCli>(o);
    if (!cli->install().ok()) cli.reset();
  }
  ~Installed() { fs::remove_all(base); }
};

Installed& installed() {
  static Installed i;
  return i;
}

void BM_VerifyInstalledFiles(benchmark::State& state) {
  auto& i = installed();
  if (!i.cli) {
    state.SkipWithError("packed resources missing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(i.cli->installed());
}
BENCHMARK(BM_VerifyInstalledFiles)->Unit(benchmark::kMillisecond);

// `tapline version` answers without the daemon: the runner's whole cost around a
// short-lived child (verification, history guard, start, poll, read, parse).
void BM_CallVersion(benchmark::State& state) {
  auto& i = installed();
  if (!i.cli) {
    state.SkipWithError("packed resources missing");
    return;
  }
  const auto& o = i.cli->options();
  agent_cli::RunnerConfig config{o.root, o.cli_hash, o.decoder_hash, {}};
  for (auto _ : state) {
    auto r = agent_cli::call(config, {"version"});
    if (!r.ok()) state.SkipWithError("version failed");
  }
}
BENCHMARK(BM_CallVersion)->Unit(benchmark::kMillisecond);

}  // namespace
