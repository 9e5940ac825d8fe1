#pragma once
// Finding the same board again after it restarts (into the ROM loader, back into the
// firmware, or after a link switch), when it may come back under another port id.

#include <functional>
#include <optional>
#include <vector>

#include "rudix/device/port_watcher.h"
#include "rudix/error/error.h"
#include "rudix/flash/timing.h"

namespace rudix::flash {

// The target as it came back in `wanted` mode, nothing yet, or "multiple_devices"
// when more than one board could be it.
error::Result<std::optional<device::Board>> reappeared(const std::vector<device::Board>& before,
                                                       const std::vector<device::Board>& now,
                                                       const device::Board& target,
                                                       device::Mode wanted);

// Touches a running target and waits, without limit, for it to come back in the
// ROM loader; reports "manual_boot" when that takes longer than `limit`.
error::Result<device::Board> after_touch(device::PortWatcher& watcher,
                                         const std::vector<device::Board>& before,
                                         const device::Board& target, const Timing& timing,
                                         const ProgressFn& progress,
                                         const std::function<bool()>& cancelled);

// Waits up to `limit` for the target to come back running.
error::Result<device::Board> wait_running(device::PortWatcher& watcher,
                                          const std::vector<device::Board>& before,
                                          const device::Board& target, const Timing& timing);

}  // namespace rudix::flash
