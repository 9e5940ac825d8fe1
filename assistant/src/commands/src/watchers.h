#pragma once
// The two loops that push board changes to the page.

#include <vector>

#include "rudix/device/board.h"
#include "src/table.h"

namespace rudix::commands {

using BoardList = error::Result<std::vector<device::Board>>;

// How often the watchers look again.
inline constexpr std::chrono::milliseconds kWatchInterval{500};

// Whether two listings count as the same for the page: equal boards in the same order,
// or the same failure (kind and detail).
bool same_listing(const BoardList& a, const BoardList& b);

// Starts the one serial-port watcher of the process (a no-op when it already runs),
// seeded with the listing the page just received.
void start_port_watcher(const Ctx& ctx, BoardList seed);

// Starts a board-status watcher for the generation just taken by a pairing.
void start_status_watcher(const Ctx& ctx, std::uint64_t generation);

Json boards_json(const std::vector<device::Board>& boards);

}  // namespace rudix::commands
