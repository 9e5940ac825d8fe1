#pragma once
// Inside the command surface: how a command decodes its arguments into a body, and
// the pieces of the table kept in separate files by subject.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "rudix/commands/backend.h"
#include "rudix/commands/shell.h"
#include "rudix/commands/work_pool.h"

namespace rudix::commands {

using Json = nlohmann::ordered_json;

struct Ctx {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Shell> shell;
  WorkPool* pool = nullptr;
};

using Body = std::function<error::Result<Json>(const Ctx&)>;

enum class Where { Inline, Blocking };

// The arguments object, read strictly: a failure is the bridge's own error text.
class Args {
 public:
  explicit Args(const nlohmann::json& j) : j_(j) {}
  base::Result<std::string> str(const char* key) const;
  base::Result<std::optional<std::string>> opt_str(const char* key) const;
  base::Result<bool> opt_bool(const char* key) const;  // absent: false
  const nlohmann::json* get(const char* key) const;    // nullptr when absent or null

  static base::Error missing(const char* key);
  static base::Error wrong(const char* key, const char* expected);

 private:
  const nlohmann::json& j_;
};

struct Command {
  Where where = Where::Blocking;
  std::function<base::Result<Body>(const Args&)> decode;
};

using Table = std::vector<std::pair<std::string, Command>>;

void add_core_commands(Table& t);   // devices, flashing, progress, links, diagnostics
void add_agent_commands(Table& t);  // the agent CLI's operations
void add_mcp_commands(Table& t);    // AI-client registration

// The body of app_bootstrap (on the pool, with the back end just made or found).
error::Result<Json> bootstrap(const Ctx& ctx);

// The failure every command answers whose module is not in this build yet.
error::AppError not_available();

}  // namespace rudix::commands
