#pragma once
// The AI-client registry: which clients exist, what entry we want in each, and the
// two-step flows that change their files (preview then apply; restore preview then remove
// or restore). The command surface calls these with the `Mcp` record held under its lock;
// the records below serialise to exactly the JSON the page reads.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rudix/error/error.h"
#include "rudix/mcp/client.h"
#include "rudix/mcp/journal.h"

namespace rudix::mcp {

// Where clients live on one platform. Each platform's table is pure data in a file of its
// own, so any of them can be exercised by tests on any build machine.
struct AppMarker {
  ClientId id;
  fs::path place;  // absolute, or relative to the home folder
};

struct Places {
  std::array<fs::path, 4> config;   // per client, relative to the home folder
  std::array<bool, 4> available{};  // false: the client has no build for this platform
  std::vector<AppMarker> apps;      // a folder here means the client is installed
  std::vector<fs::path> extraBins;  // searched after PATH (relative: below home)
};

Places macos_places();
Places linux_places();
Places current_places();

// What `system` looks at, so tests can stand in for the machine.
struct Machine {
  std::string pathEnv;  // the PATH variable
  Places places;
};
Machine current_machine();

struct ApplyPreview {
  std::optional<std::string> digest;  // of the file at preview time; none: no file
  Json desired;
};

struct RestorePreview {
  Record record;
  std::optional<std::string> digest;
};

struct Mcp {
  fs::path home;
  std::optional<fs::path> claudeCli;
  std::set<ClientId> detected;
  Places places;
  std::map<ClientId, ApplyPreview> applyPreviews;
  std::map<ClientId, error::AppError> previewErrors;
  std::map<ClientId, RestorePreview> restorePreviews;
  // Time allowed to Claude Code's own tool when confirming the entry's shape.
  std::chrono::milliseconds cliTimeout{15000};
  // Called with "recorded" after the journal index is saved and before the configuration
  // file is written; lets a test stop the process exactly there. Unset in the product.
  std::function<void(std::string_view stage)> stageHook;
};

// Detection, once per application start.
Mcp system(const fs::path& home);
Mcp system(const fs::path& home, const Machine& machine);

// What an interrupted earlier run left behind, removed at start-up while no other instance
// holds the journal: our temporary copies next to the clients' files and in the journal
// folder, the scratch homes of the shape check, and a record whose file was never written
// (the file still holds the original it names). Skipped when another instance is busy.
void sweep_leftovers(const Mcp& mcp);

fs::path path(const Mcp& mcp, ClientId id);
// A client whose file or folder is reached through a symbolic link (a dotfile manager's)
// still counts as installed; the link itself is refused later, and said so.
bool installed(const Mcp& mcp, ClientId id, const fs::path& configPath);
// The first component of `p` below `home` that is a symbolic link, if any.
std::optional<fs::path> link_on_path(const fs::path& home, const fs::path& p);
// The entry we want in a client (reads the phone kind and the selected board).
Json desired(const Mcp& mcp, ClientId id);

struct AgentClient {
  ClientId id;
  std::string name;
  bool installed = false;
  std::string configPath;
  bool connected = false;
  bool managed = false;
};
error::Result<std::vector<AgentClient>> detect(const Mcp& mcp);

// The snippet for any client that reads an "mcpServers" object.
std::string generic_snippet(const Mcp& mcp);

// Runs Claude Code's own tool in a scratch home below `parent` and checks that the entry it
// writes equals `desired`.
error::Status confirm_cli_shape(const fs::path& claudeCli, const Json& desired,
                                const fs::path& parent,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15));

struct ConfigPatch {
  ClientId clientId;
  std::string path;
  std::string before;
  std::string after;
  std::string method;  // "cli" or "file"
  bool removeFile = false;
  // The symbolic link on the file's path, when that is why the file is not written.
  std::optional<std::string> link;
  std::optional<error::AppError> error;
};

struct ApplyResult {
  ClientId clientId;
  bool ok = false;
  std::optional<std::string> backupPath;
  std::optional<error::AppError> error;
};

std::vector<ConfigPatch> preview(Mcp& mcp, const std::vector<ClientId>& clients);
error::Result<std::vector<ApplyResult>> apply(Mcp& mcp, const std::vector<ClientId>& clients);
std::vector<ConfigPatch> preview_restore(Mcp& mcp, const std::vector<ClientId>& clients);
// `clients` none: every client in the journal index.
error::Result<std::vector<ApplyResult>> remove(Mcp& mcp,
                                               const std::optional<std::vector<ClientId>>& clients);
error::Status restore_backup(Mcp& mcp, ClientId id);

struct RestorePlan {
  std::optional<std::string> current;
  std::optional<std::string> target;
};
error::Result<RestorePlan> restore_plan(const Mcp& mcp, ClientId id, const Record& record);

// The page's JSON for these records (camel-case keys in the documented order).
Json to_json(const AgentClient& c);
Json to_json(const ConfigPatch& p);
Json to_json(const ApplyResult& r);

}  // namespace rudix::mcp
