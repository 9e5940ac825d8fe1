/*
 * Turns a command name and a JSON body into a bridge reply. invoke finds the command in a fixed
 * table, parses and decodes the body, then runs the decoded work on the calling thread or on the
 * pool. The bootstrap command has to succeed first, because it creates the back end that the
 * others share. A malformed request or a missing back end gives a bridge error, while a failure
 * inside the work gives a command failure with its rejection text.
 */
#include "rudix/commands/dispatcher.h"

#include "base/json.h"
#include "src/table.h"

namespace rudix::commands {

namespace {

constexpr std::string_view kBootstrap = "app_bootstrap";

// Built on first use and unchanged afterwards. C++ makes that initialisation thread-safe, and the
// pointers that find returns stay valid because the vector no longer grows.
const Table& table() {
  static const Table t = [] {
    Table t;
    t.emplace_back(std::string(kBootstrap),
                   Command{Where::Blocking,
                           [](const Args&) -> base::Result<Body> { return Body(bootstrap); }});
    add_core_commands(t);
    add_agent_commands(t);
    add_mcp_commands(t);
    return t;
  }();
  return t;
}

// Scans in order and stops at the first match, so a second entry with the same name would never be
// reached.
const Command* find(std::string_view name) {
  for (const auto& [n, c] : table()) {
    if (n == name) return &c;
  }
  return nullptr;
}

bridge::Reply reply_of(const error::Result<Json>& r) {
  if (!r.ok()) return bridge::Reply{bridge::kCommandFailed, error::rejection_text(r.error())};
  // The replace handler substitutes invalid UTF-8, for instance in a file path, where the default
  // handler would throw.
  return bridge::Reply{bridge::kOk,
                       r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

base::Result<std::string> Args::str(const char* key) const {
  const nlohmann::json* v = get(key);
  if (!v) return missing(key);
  if (!v->is_string()) return wrong(key, "a string");
  return v->get<std::string>();
}

base::Result<std::optional<std::string>> Args::opt_str(const char* key) const {
  const nlohmann::json* v = get(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return wrong(key, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<bool> Args::opt_bool(const char* key) const {
  const nlohmann::json* v = get(key);
  if (!v) return false;
  if (!v->is_boolean()) return wrong(key, "a boolean");
  return v->get<bool>();
}

// The pointer leads into the arguments object itself, so it must not be kept beyond that object's
// life.
const nlohmann::json* Args::get(const char* key) const {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error Args::missing(const char* key) {
  return base::Error(std::string("missing argument ") + key);
}

base::Error Args::wrong(const char* key, const char* expected) {
  return base::Error(std::string("invalid argument ") + key + ": expected " + expected);
}

error::AppError not_available() {
  return error::AppError::make(error::ErrorKind::Internal, "not available yet");
}

Dispatcher::Dispatcher(Environment env, std::shared_ptr<Shell> shell)
    : env_(std::move(env)), shell_(std::move(shell)) {}

Dispatcher::~Dispatcher() = default;

std::vector<std::string> Dispatcher::command_names() {
  std::vector<std::string> names;
  for (const auto& [n, c] : table()) names.push_back(n);
  return names;
}

std::shared_ptr<Backend> Dispatcher::backend() const {
  std::lock_guard lk(mu_);
  return backend_;
}

std::shared_ptr<Backend> Dispatcher::backend_or_create(error::Status* failure) {
  // Creation has its own lock, so backend() does not wait behind a slow creation. Of two
  // bootstraps at once, the second waits here and then finds the back end that the first one made.
  // create_mu_ is taken before mu_.
  std::lock_guard create(create_mu_);
  if (auto b = backend()) return b;
  auto made = create_backend(env_);
  if (!made.ok()) {
    *failure = made.error();
    return nullptr;  // a failed creation leaves none, so the next bootstrap tries again
  }
  std::lock_guard lk(mu_);
  backend_ = *made;
  return backend_;
}

bridge::Reply Dispatcher::invoke(std::string_view command, std::string_view body) {
  const Command* cmd = find(command);
  if (!cmd) return bridge::bridge_error(kUnknownCommand);
  // The JSON library copies values recursively: a body nested without bound would
  // exhaust the stack, so its depth is checked before it is parsed.
  if (auto depth = base::checkJsonDepth(body); !depth.ok())
    return bridge::bridge_error(depth.error().message());
  // An empty body counts as {}, so commands without arguments may send nothing. With exceptions
  // turned off, bad JSON yields a discarded value, tested next.
  auto args = nlohmann::json::parse(body.empty() ? std::string_view("{}") : body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return bridge::bridge_error(kNotAnObject);
  auto decoded = cmd->decode(Args(args));
  // Arguments are judged before the back end is looked up, so a wrong argument is reported as such
  // even before bootstrap.
  if (!decoded.ok()) return bridge::bridge_error(decoded.error().message());
  Body run = std::move(decoded).value();

  if (command == kBootstrap) {
    // Capturing this is sound because invoke waits for the future before it returns.
    auto future = pool_.submit<Json>([this, run, shell = shell_]() -> error::Result<Json> {
      error::Status failure;
      auto b = backend_or_create(&failure);
      if (!b) return failure.error();
      return run(Ctx{b, shell, &pool_});
    });
    return reply_of(future.get());
  }

  auto b = backend();
  if (!b) return bridge::bridge_error(kNoBackend);
  Ctx ctx{b, shell_, &pool_};
  if (cmd->where == Where::Inline) {
    // Turns an exception from an inline body into an Internal failure, so it does not pass through
    // to the caller.
    try {
      return reply_of(run(ctx));
    } catch (...) {
      return reply_of(error::fail(error::ErrorKind::Internal));
    }
  }
  auto future = pool_.submit<Json>([run, ctx] { return run(ctx); });
  return reply_of(future.get());
}

}  // namespace rudix::commands
