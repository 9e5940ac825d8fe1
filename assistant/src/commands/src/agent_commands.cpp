// The agent CLI's operations, app_bootstrap, and the board-status watch that pairing
// starts and unpairing ends.
#include "rudix/agent_cli/records.h"
#include "src/table.h"
#include "src/watchers.h"

namespace rudix::commands {

using error::ErrorKind;
using error::fail;

namespace {

// Relies on the JSON library finding a conversion for T; a type without one does not compile.
template <typename T>
Json json_of(const T& v) {
  Json j = v;
  return j;
}

// Starts from an explicit array, so an empty list reaches the page as [] and not as null.
template <typename T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(json_of(i));
  return out;
}

// For commands that take no arguments: the parsing step ignores its input and hands back the same
// body each time, so it cannot fail.
Command blocking_without_args(Body body) {
  return Command{Where::Blocking, [body](const Args&) -> base::Result<Body> { return body; }};
}

// A failed pairing or log write returns before the generation is bumped, so a watcher that was
// already running stays current. Only a completed pairing replaces it.
error::Result<Json> board_pair(const Ctx& ctx, const std::optional<std::string>& device) {
  Backend& b = *ctx.backend;
  TRY(agent_cli::PairResult paired, b.cli->pair(device));
  TRY_STATUS(b.state->log(state::LogEvent::Pair));
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(b.status_mu);
    // fetch_add returns the value before the addition, so one is added again: from 3, the stored
    // value and the new watcher's generation are both 4.
    generation = b.status_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  start_status_watcher(ctx, generation);
  return json_of(paired);
}

error::Result<Json> board_unpair(const Ctx& ctx) {
  Backend& b = *ctx.backend;
  // Any watcher still running must stop before the board goes away; once the lock is
  // released none of them emits again.
  {
    std::lock_guard lk(b.status_mu);
    // Unlike pairing, this starts no watcher for the new generation. The bump comes before the
    // unpairing, so the old watchers stay retired even if the CLI call fails.
    b.status_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  TRY_STATUS(b.cli->unpair());
  // Sends a default status to the pages. It follows the bump, so no status from a watcher retired
  // above can come after it.
  ctx.shell->emit(kBoardStatus, json_of(agent_cli::BoardStatus{}));
  return Json(nullptr);
}

}  // namespace

// Checks every firmware file, the CLI and the decoder against the manifest before reading any
// state. The first failure ends the call with its error, and nothing is logged.
error::Result<Json> bootstrap(const Ctx& ctx) {
  Backend& b = *ctx.backend;
  const auto& m = b.resources.manifest;
  for (const auto& f : m.firmware) TRY_STATUS(manifest::read_verified(f, b.resources.folder));
  TRY_STATUS(manifest::read_verified(m.cli, b.resources.folder));
  TRY_STATUS(manifest::read_verified(m.decoder, b.resources.folder));

  state::Progress progress = b.state->load();
  const bool installed = b.cli->installed();

  // Stays null unless setup was begun and not finished, that is, Plug is done and there is no
  // completion time.
  Json resume = nullptr;
  // A step that has no entry counts as not done.
  auto marked = [&](state::Step s) {
    auto it = progress.steps.find(s);
    return it != progress.steps.end() && it->second.done;
  };
  if (!progress.completed_at && marked(state::Step::Plug)) {
    TRY(std::vector<device::Board> boards, b.flash->watcher().list());
    bool paired = false;
    // The board is asked only if pairing was recorded and the CLI is there to ask; otherwise
    // paired stays false.
    if (marked(state::Step::Pair) && installed) {
      auto status = b.cli->status();
      // A failed status call just means not paired and does not fail the bootstrap, unlike a
      // failed board listing above. ok() must come first, because the other two read the result.
      paired = status.ok() && status->reachable && status->paired;
    }
    resume = Json{{"boards", boards_json(boards)}, {"cli", installed}, {"paired", paired}};
  }
  TRY_STATUS(b.state->log(state::LogEvent::Bootstrap));

  Json out;
  out["progress"] = state::progress_to_json(progress);
  out["manifest"] = manifest::to_json_value(m);
  out["homeDir"] = b.state->home().string();
  out["platform"] = std::string(platform_name());
  out["version"] = std::string(kAppVersion);
  // The version comes from the manifest and is not asked of the installed CLI; null tells the page
  // that none is installed.
  out["verifiedCliVersion"] = installed ? Json(m.cli.version) : Json(nullptr);
  out["mock"] = b.mock;
  out["resume"] = resume;
  return out;
}

void add_agent_commands(Table& t) {
  t.emplace_back("cli_install", blocking_without_args([](const Ctx& ctx) -> error::Result<Json> {
                   TRY(auto r, ctx.backend->cli->install());
                   return json_of(r);
                 }));
  t.emplace_back("board_devices", blocking_without_args([](const Ctx& ctx) -> error::Result<Json> {
                   TRY(auto r, ctx.backend->cli->devices());
                   return array_of(r);
                 }));
  t.emplace_back(
      "board_pair",
      Command{Where::Blocking, [](const Args& a) -> base::Result<Body> {
                TRY(std::optional<std::string> device, a.opt_str("deviceId"));
                // The body runs later on a pool thread, so it keeps its own copy of the device and
                // no reference to the arguments. Without deviceId it passes an empty optional to
                // pair.
                return Body([device](const Ctx& ctx) { return board_pair(ctx, device); });
              }});
  t.emplace_back("board_unpair", blocking_without_args(board_unpair));
  t.emplace_back("board_status", blocking_without_args([](const Ctx& ctx) -> error::Result<Json> {
                   TRY(auto r, ctx.backend->cli->status());
                   return json_of(r);
                 }));
  t.emplace_back("board_wifi_join",
                 Command{Where::Blocking, [](const Args& a) -> base::Result<Body> {
                           // Both values are required. A missing or mistyped one returns here,
                           // before there is a body to run.
                           TRY(std::string ssid, a.str("ssid"));
                           TRY(std::string password, a.str("password"));
                           return Body([ssid, password](const Ctx& ctx) -> error::Result<Json> {
                             auto& cli = *ctx.backend->cli;
                             TRY_STATUS(cli.wifi_join(ssid, password));
                             // The join succeeds only once the board is on the Wi-Fi.
                             return Json{{"via", "wifi"}};
                           });
                         }});
  t.emplace_back("verify_screenshot", blocking_without_args([](const Ctx& ctx) -> error::Result<Json> {
                   TRY(auto r, ctx.backend->cli->screenshot());
                   return json_of(r);
                 }));
  t.emplace_back("verify_press_home", blocking_without_args([](const Ctx& ctx) -> error::Result<Json> {
                   TRY_STATUS(ctx.backend->cli->press_home());
                   return Json(nullptr);
                 }));
}

}  // namespace rudix::commands
