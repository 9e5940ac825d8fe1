/*
 * Works out which clients are on the machine and how their configuration stands. system combines
 * application folders and executables on the search path into a Mcp value; detect then walks the
 * clients, pairing that value with the journal's index and the config files to fill one row per
 * client. The entry a client should hold is rebuilt by desired on each call, so a changed phone or
 * board selection can make an existing entry count as not connected. The to_json functions turn
 * the results into JSON.
 */
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "rudix/mcp/registry.h"
#include "rudix/paths/guard.h"
#include "rudix/state/local_state.h"

namespace rudix::mcp {

namespace {

constexpr std::size_t kMaxBoardFileBytes = 16;
constexpr std::size_t kBoardIdDigits = 12;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path below_home(const fs::path& home, const fs::path& p) {
  return p.is_absolute() ? p : home / p;
}

std::vector<fs::path> search_folders(const fs::path& home, const Machine& machine) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  const std::string& env = machine.pathEnv;
  // Relative and empty parts are dropped: /usr/bin::/bin gives /usr/bin and /bin. An empty PATH
  // takes one turn and adds nothing.
  while (start <= env.size()) {
    std::size_t end = env.find(':', start);
    if (end == std::string::npos) end = env.size();
    fs::path entry = env.substr(start, end - start);
    if (entry.is_absolute()) out.push_back(entry);
    start = end + 1;
  }
  for (const auto& extra : machine.places.extraBins) out.push_back(below_home(home, extra));
  return out;
}

// The board the user selected, when the file is sound: a regular file (not a link) of at
// most 16 bytes holding 12 hex digits apart from surrounding white space.
std::optional<std::string> selected_board(const fs::path& home) {
  fs::path file = home / ".rudix-assistant" / "agent" / "selected-board";
  if (!paths::checked(home, file).ok()) return std::nullopt;
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > kMaxBoardFileBytes) return std::nullopt;
  auto bytes = read_config(file);
  // The size is tested again on the bytes read, since the file can change after lstat.
  if (!bytes.ok() || !bytes->has_value() || (*bytes)->size() > kMaxBoardFileBytes)
    return std::nullopt;
  std::string id = **bytes;
  const char* ws = " \t\r\n\f\v";
  auto first = id.find_first_not_of(ws);
  if (first == std::string::npos) return std::nullopt;
  // Twelve digits and a newline are 13 bytes and trim to the 12 required. A first non-space byte
  // exists at this point, so a last one does too.
  id = id.substr(first, id.find_last_not_of(ws) - first + 1);
  if (id.size() != kBoardIdDigits) return std::nullopt;
  for (char c : id) {
    // The cast matters: isxdigit is undefined for a negative char.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return id;
}

}  // namespace

Places current_places() {
#ifdef __APPLE__
  return macos_places();
#else
  return linux_places();
#endif
}

Machine current_machine() {
  const char* pathEnv = std::getenv("PATH");
  return Machine{pathEnv ? pathEnv : "", current_places()};
}

Mcp system(const fs::path& home) {
  return system(home, current_machine());
}

Mcp system(const fs::path& home, const Machine& machine) {
  Mcp mcp;
  mcp.home = home;
  mcp.places = machine.places;
  for (const auto& app : machine.places.apps) {
    if (is_dir(below_home(home, app.place))) mcp.detected.insert(app.id);
  }
  for (const auto& folder : search_folders(home, machine)) {
    if (is_file(folder / "claude")) {
      mcp.detected.insert(ClientId::ClaudeCode);
      // Folders come in search order with the extra ones last, and the first match wins.
      if (!mcp.claudeCli) mcp.claudeCli = folder / "claude";
    }
    if (is_file(folder / "codex")) mcp.detected.insert(ClientId::Codex);
    if (is_file(folder / "cursor")) mcp.detected.insert(ClientId::Cursor);
  }
  // Runs last so that a folder or executable found above cannot bring back a client marked
  // unavailable.
  for (ClientId id : kAllClients) {
    if (!machine.places.available[static_cast<int>(id)]) mcp.detected.erase(id);
  }
  return mcp;
}

fs::path path(const Mcp& mcp, ClientId id) {
  return mcp.home / mcp.places.config[static_cast<int>(id)];
}

// Returns the first symbolic link below home on the way to p. home itself is not examined, and a
// missing component ends the walk with no link.
std::optional<fs::path> link_on_path(const fs::path& home, const fs::path& p) {
  fs::path at = home;
  for (const auto& part : p.lexically_relative(home)) {
    at /= part;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}

namespace {

// The guard's answer for a path, except that a symbolic link on it is let through: such a
// path is only looked at here (following the link), never read or written.
bool passes_or_linked(const fs::path& home, const fs::path& p) {
  return paths::checked(home, p).ok() || link_on_path(home, p).has_value();
}

// stat follows links, so a linked file or folder is judged by what it points to; a dangling link
// gives false.
bool is_kind(const fs::path& p, mode_t kind) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

// Availability outranks detection. Without detection the evidence is on disk: for Claude Code its
// state file or folder, otherwise the folder that would hold the config file, which need not exist
// itself.
bool installed(const Mcp& mcp, ClientId id, const fs::path& configPath) {
  if (!mcp.places.available[static_cast<int>(id)]) return false;
  if (mcp.detected.count(id)) return true;
  if (!passes_or_linked(mcp.home, configPath)) return false;
  if (id == ClientId::ClaudeCode) {
    fs::path state = mcp.home / ".claude.json";
    if (passes_or_linked(mcp.home, state) && is_kind(state, S_IFREG)) return true;
    fs::path folder = mcp.home / ".claude";
    return passes_or_linked(mcp.home, folder) && is_kind(folder, S_IFDIR);
  }
  return is_kind(configPath.parent_path(), S_IFDIR);
}

Json desired(const Mcp& mcp, ClientId id) {
  fs::path own = mcp.home / ".rudix-assistant";
  Json env = Json::object();
  env["TAPLINE_HOME"] = (own / "agent").string();
  env["PATH"] = (own / "bin").string();
  auto phone = state::LocalState(mcp.home).load().phone;
  env["TAPLINE_SCREEN"] = phone == state::Phone::Android ? "android" : "airplay";
  // Without a sound selection the key is left out, and same_value then treats an entry that has it
  // as different.
  if (auto board = selected_board(mcp.home)) env["TAPLINE_DEVICE"] = *board;

  Json entry = Json::object();
  entry["command"] = (own / "bin" / "tapline").string();
  entry["args"] = Json::array({"mcp"});
  entry["env"] = std::move(env);
  if (id == ClientId::ClaudeCode) entry["type"] = "stdio";
  return entry;
}

error::Result<std::vector<AgentClient>> detect(const Mcp& mcp) {
  // An index that cannot be read or parsed fails the whole call, while a bad config file only
  // affects its own row.
  TRY(Index index, Journal::snapshot(mcp.home));
  std::vector<AgentClient> out;
  for (ClientId id : kAllClients) {
    AgentClient row;
    row.id = id;
    row.name = std::string(client_name(id));
    fs::path file = path(mcp, id);
    row.configPath = file.string();
    row.installed = installed(mcp, id, file);
    // installed accepts a linked path, so the guard is asked again before the file is read.
    if (row.installed && paths::checked(mcp.home, file).ok()) {
      auto bytes = read_config(file);
      if (bytes.ok()) {
        auto current = client_entry(id, *bytes);
        row.connected =
            current.ok() && current->has_value() && same_value(**current, desired(mcp, id));
      }
    }
    row.managed = index.count(id) > 0;
    out.push_back(std::move(row));
  }
  return out;
}

std::string generic_snippet(const Mcp& mcp) {
  // Cursor gives the plain JSON form, without the type member that Claude Code gets.
  auto text = snippet(ClientId::Cursor, desired(mcp, ClientId::Cursor));
  return text.ok() ? *text : std::string();
}

Json to_json(const AgentClient& c) {
  Json j = Json::object();
  j["id"] = client_key(c.id);
  j["name"] = c.name;
  j["installed"] = c.installed;
  j["configPath"] = c.configPath;
  j["connected"] = c.connected;
  j["managed"] = c.managed;
  return j;
}

Json to_json(const ConfigPatch& p) {
  Json j = Json::object();
  j["clientId"] = client_key(p.clientId);
  j["path"] = p.path;
  j["before"] = p.before;
  j["after"] = p.after;
  j["method"] = p.method;
  if (p.removeFile) j["removeFile"] = true;
  if (p.link) j["link"] = *p.link;
  if (p.error) j["error"] = error::to_json_value(*p.error);
  return j;
}

Json to_json(const ApplyResult& r) {
  Json j = Json::object();
  j["clientId"] = client_key(r.clientId);
  j["ok"] = r.ok;
  if (r.backupPath) j["backupPath"] = *r.backupPath;
  if (!r.ok && r.error) j["error"] = error::to_json_value(*r.error);
  return j;
}

}  // namespace rudix::mcp
