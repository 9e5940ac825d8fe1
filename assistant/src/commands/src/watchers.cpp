/*
 * Runs two polling loops that send board changes to the page as events. Each remembers its last
 * reading and emits only when a new one differs, with pause setting the pace and ending the loop
 * once the shell is closed. The port loop starts at most once per back end, while a status loop
 * lasts only as long as its generation is current.
 */
#include "src/watchers.h"

#include <thread>

#include "rudix/agent_cli/records.h"

namespace rudix::commands {

bool same_listing(const BoardList& a, const BoardList& b) {
  if (a.ok() != b.ok()) return false;
  if (a.ok()) return *a == *b;
  return a.error() == b.error();
}

Json boards_json(const std::vector<device::Board>& boards) {
  Json out = Json::array();
  for (const auto& b : boards) out.push_back(device::to_json_value(b));
  return out;
}

namespace {

// Sleeps one watch interval in short steps, so a closing window is noticed quickly.
bool pause(const Shell& shell) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  // An interval of 500 ms makes ten steps of 50 ms, with the shell checked before each one.
  for (auto slept = std::chrono::milliseconds(0); slept < kWatchInterval; slept += kStep) {
    if (!shell.open()) return false;
    std::this_thread::sleep_for(kStep);
  }
  return shell.open();
}

}  // namespace

void start_port_watcher(const Ctx& ctx, BoardList seed) {
  // Setting the flag and reading its old value is one atomic step, so two listings at the same
  // moment start only one loop.
  if (ctx.backend->watching.exchange(true)) return;
  ctx.pool->spawn([backend = ctx.backend, shell = ctx.shell, previous = std::move(seed)]() mutable {
    while (pause(*shell)) {
      BoardList now = backend->flash->watcher().list();
      if (same_listing(now, previous)) continue;
      if (now.ok()) {
        shell->emit(kDeviceChanged, boards_json(*now));
      } else {
        shell->emit(kDeviceError, error::to_json_value(now.error()));
      }
      previous = std::move(now);
    }
  });
}

void start_status_watcher(const Ctx& ctx, std::uint64_t generation) {
  ctx.pool->spawn([backend = ctx.backend, shell = ctx.shell, generation] {
    auto current = [&] {
      return backend->status_generation.load(std::memory_order_acquire) == generation;
    };
    // Empty at first, so the first reading is sent whatever it holds.
    std::optional<Json> previous;
    while (shell->open() && current()) {
      auto status = backend->cli->status();
      // A failed query is shown as a default status, so repeated failures send one event, not one
      // per round.
      Json now = status.ok() ? Json(*status) : Json(agent_cli::BoardStatus{});
      if (!previous || *previous != now) {
        // The query above ran without this lock, so the generation is tested again under it before
        // emitting.
        std::lock_guard lk(backend->status_mu);
        if (!current()) return;  // a newer pairing or an unpairing took over meanwhile
        shell->emit(kBoardStatus, now);
        previous = std::move(now);
      }
      if (!pause(*shell)) return;
    }
  });
}

}  // namespace rudix::commands
