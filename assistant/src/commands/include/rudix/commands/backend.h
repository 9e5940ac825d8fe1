#pragma once
// The one back-end object every page command works on. It is created by the first
// app_bootstrap (real, or mock when RUDIX_MOCK is "1") and lives until the process ends.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rudix/agent_cli/agent_cli.h"
#include "rudix/error/error.h"
#include "rudix/flash/flash_service.h"
#include "rudix/links/current.h"
#include "rudix/manifest/manifest.h"
#include "rudix/mcp/registry.h"
#include "rudix/state/local_state.h"

namespace rudix::commands {

// Where the back end comes from: the process's surroundings, with seams for tests.
struct Environment {
  // The resources folder (the application's resource folder joined with "resources");
  // none when the shell cannot name it.
  std::optional<std::filesystem::path> resources;
  // The environment variables the back end reads (RUDIX_MOCK, RUDIX_MOCK_SCENARIO, HOME).
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The system temporary folder (the mock fixture home lives below it).
  std::filesystem::path temp_dir;
  // Builds the flash service; FlashService::create unless a test hands over its own.
  std::function<std::unique_ptr<flash::FlashService>(bool mock, const std::string& scenario)>
      make_flash;
  // Variables for the agent CLI's otherwise empty environment. Only end-to-end tests
  // set them (to reach the simulated board); the product leaves this empty.
  std::map<std::string, std::string> agent_test_env;

  // The real process: getenv, std::filesystem::temp_directory_path, FlashService::create.
  static Environment process(std::optional<std::filesystem::path> resources);
};

struct Backend {
  manifest::Resources resources;
  bool mock = false;
  std::string scenario;  // mock mode only
  std::unique_ptr<::rudix::state::LocalState> state;
  std::unique_ptr<::rudix::flash::FlashService> flash;
  std::shared_ptr<agent_cli::AgentCli> cli;

  std::mutex mcp_mu;
  std::optional<::rudix::mcp::Mcp> mcp;  // guarded by mcp_mu

  // The current phone-app link table; it holds its own `links` lock.
  links::CurrentLinks links;

  // Which board-status watcher may still emit: a newer pairing or an unpairing bumps it.
  // A watcher checks the generation and emits under `status_mu`, and the bump takes the
  // same lock, so no stale status can follow the one sent by whoever took over.
  std::mutex status_mu;
  std::atomic<std::uint64_t> status_generation{0};
  // Set once the serial-port watcher loop has been started.
  std::atomic<bool> watching{false};
};

// The `native` constructor: the mock builder when RUDIX_MOCK is exactly "1", else the
// real one.
error::Result<std::shared_ptr<Backend>> create_backend(const Environment& env);

// A scenario name the mock builder accepts: 1..64 ASCII letters, digits and "-".
bool valid_scenario(std::string_view name);

// "linux" or "macos": the platform this program was built for.
std::string_view platform_name();

inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kMockMarker = ".mock-fixture-v1";
inline constexpr std::string_view kMockMarkerText = "rudix-mock";

}  // namespace rudix::commands
