/*
 * Builds the Backend that commands run against, mock or real depending on the environment.
 * create_backend needs a resource folder, then hands over to one of two builders. The mock one
 * keeps its state, agent CLI and MCP registry under a marked fixture home in the temp folder,
 * while the real one places the same pieces under HOME. Each builder fills a new Backend step by
 * step and returns early on a failed step, so a caller gets a complete one or an error.
 * Environment supplies the variables, temp folder and flash factory they read, so a caller can
 * pass its own.
 */
#include "rudix/commands/backend.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "rudix/paths/guard.h"

namespace rudix::commands {

namespace fs = std::filesystem;
using error::ErrorKind;
using error::fail;

namespace {

constexpr std::size_t kMaxScenario = 64;
constexpr std::string_view kDefaultScenario = "happy";
constexpr std::string_view kBrokenConfigScenario = "bad-config";

// The AI clients' folders that a fixture home starts with, so detection finds them.
const char* const kFixtureFolders[] = {".cursor", ".codex", ".claude",
                                       "Library/Application Support/Claude"};

error::Result<fs::path> mock_home(const fs::path& temp_dir, const std::string& scenario) {
  // The folder name is fixed per scenario: "happy" gives rudix-mock-session-happy, and a later run
  // with that scenario reuses the same home.
  TRY(fs::path home, paths::checked(temp_dir, temp_dir / ("rudix-mock-session-" + scenario)));
  const fs::path marker = home / std::string(kMockMarker);
  std::error_code ec;
  // True only when this call made the folder. False means either that the name exists or that an
  // error occurred, so the other branch tests ec first. There symlink_status does not follow
  // links, so a link to a folder is refused too.
  if (fs::create_directory(home, ec)) {
    if (!base::writeFileAtomic(marker.string(), kMockMarkerText).ok())
      return fail(ErrorKind::ConfigWriteFailed);
  } else {
    // Reuse only a folder that we made: anything else under that name is not ours to fill.
    if (ec || !fs::is_directory(fs::symlink_status(home)))
      return fail(ErrorKind::ConfigWriteFailed);
    auto text = base::readFile(marker.string());
    if (!text.ok() || *text != kMockMarkerText) return fail(ErrorKind::ConfigWriteFailed);
  }
  // Runs for new and reused homes alike, since create_directories sets no error for a folder that
  // already exists.
  for (const char* folder : kFixtureFolders) {
    TRY(fs::path dir, paths::checked(home, home / folder));
    fs::create_directories(dir, ec);
    if (ec) return fail(ErrorKind::ConfigWriteFailed);
  }
  if (scenario == kBrokenConfigScenario) {
    TRY(fs::path file, paths::checked(home, home / ".cursor" / "mcp.json"));
    if (!base::writeFileAtomic(file.string(), "{broken").ok())
      return fail(ErrorKind::ConfigWriteFailed);
  }
  return home;
}

error::Result<std::shared_ptr<Backend>> mock_backend(const Environment& env,
                                                     const fs::path& resources) {
  std::string scenario = env.getenv("RUDIX_MOCK_SCENARIO").value_or("");
  if (scenario.empty()) scenario = kDefaultScenario;
  // Checked before the name is joined into a path: with only letters, digits and hyphens allowed,
  // "../x" stops here.
  if (!valid_scenario(scenario)) return fail(ErrorKind::ConfigWriteFailed);
  TRY(fs::path home, mock_home(env.temp_dir, scenario));
  auto b = std::make_shared<Backend>();
  TRY(b->resources, manifest::load(resources, manifest::Mode::Mock));
  b->mock = true;
  b->scenario = scenario;
  b->state = std::make_unique<state::LocalState>(home);
  b->flash = env.make_flash(true, scenario);
  b->cli = std::make_shared<agent_cli::MockAgentCli>(home, scenario);
  b->mcp = mcp::system(home);
  // No lock on the registry is needed yet, because b is still local to this function.
  mcp::sweep_leftovers(*b->mcp);
  return b;
}

error::Result<std::shared_ptr<Backend>> real_backend(const Environment& env,
                                                     const fs::path& resources) {
  auto b = std::make_shared<Backend>();
  TRY(b->resources, manifest::load(resources, manifest::Mode::Real));
  auto home_text = env.getenv("HOME");
  // A relative HOME would make the paths below depend on the current directory, so it is refused
  // like an unset or empty one.
  if (!home_text || home_text->empty() || !fs::path(*home_text).is_absolute())
    return fail(ErrorKind::Internal);
  fs::path home(*home_text);
  b->state = std::make_unique<state::LocalState>(home);
  // The client built here is temporary and only yields its options, which are copied so that the
  // test environment can be set before the lasting client is made.
  agent_cli::ProcessOptions cli =
      agent_cli::ProcessAgentCli::for_home(home, b->resources)->options();
  cli.test_env = env.agent_test_env;
  b->cli = std::make_shared<agent_cli::ProcessAgentCli>(std::move(cli));
  b->flash = env.make_flash(false, "");
  b->mcp = mcp::system(home);
  mcp::sweep_leftovers(*b->mcp);
  return b;
}

}  // namespace

Environment Environment::process(std::optional<fs::path> resources) {
  Environment env;
  env.resources = std::move(resources);
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::error_code ec;
  env.temp_dir = fs::temp_directory_path(ec);
  if (ec) env.temp_dir = "/tmp";
  env.make_flash = [](bool mock, const std::string& scenario) {
    return flash::FlashService::create(mock, scenario);
  };
  return env;
}

bool valid_scenario(std::string_view name) {
  if (name.empty() || name.size() > kMaxScenario) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the result independent of the locale: "bad-config" passes,
    // "bad_config" does not.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

error::Result<std::shared_ptr<Backend>> create_backend(const Environment& env) {
  if (!env.resources) return fail(ErrorKind::Internal);
  // Only the exact text "1" selects the mock; an unset variable, "true" or "01" leads to the real
  // back end.
  if (env.getenv("RUDIX_MOCK") == std::optional<std::string>("1"))
    return mock_backend(env, *env.resources);
  return real_backend(env, *env.resources);
}

}  // namespace rudix::commands
