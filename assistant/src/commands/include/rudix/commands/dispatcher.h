#pragma once
// The command surface: the table of the page's commands, their argument checks, and
// where each body runs (inline in the bridge's handler, or on the blocking-work pool).
//
// Replies follow the bridge protocol: 200 + the result JSON (null for nothing), 409 +
// the AppError object, 400 + {"bridgeError": ...} for a call the bridge refuses before
// any body runs (unknown command, arguments that are not a JSON object, a missing or
// mistyped argument, or any command but app_bootstrap before the back end exists).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rudix/bridge/bridge.h"
#include "rudix/commands/backend.h"
#include "rudix/commands/shell.h"
#include "rudix/commands/work_pool.h"

namespace rudix::commands {

class Dispatcher final : public bridge::Handler {
 public:
  Dispatcher(Environment env, std::shared_ptr<Shell> shell);
  ~Dispatcher() override;

  bridge::Reply invoke(std::string_view command, std::string_view body) override;

  // The back end once app_bootstrap has created it.
  std::shared_ptr<Backend> backend() const;
  // Every command name, in table order.
  static std::vector<std::string> command_names();

  // Bridge-level error texts.
  static constexpr std::string_view kNoBackend = "state not managed: call app_bootstrap first";
  static constexpr std::string_view kUnknownCommand = "unknown command";
  static constexpr std::string_view kNotAnObject = "arguments must be a JSON object";

 private:
  std::shared_ptr<Backend> backend_or_create(error::Status* failure);

  Environment env_;
  std::shared_ptr<Shell> shell_;
  mutable std::mutex mu_;
  std::shared_ptr<Backend> backend_;  // guarded by mu_
  std::mutex create_mu_;              // one back-end creation at a time
  // Declared last: destroyed (and its threads joined) before anything they use.
  WorkPool pool_;
};

}  // namespace rudix::commands
