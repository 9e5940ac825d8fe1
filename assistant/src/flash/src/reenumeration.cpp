#include "rudix/flash/reenumeration.h"

#include <algorithm>
#include <thread>

namespace rudix::flash {

using device::Board;
using device::Mode;
using error::ErrorKind;
using error::fail;
using Clock = std::chrono::steady_clock;

namespace {

bool contains(const std::vector<Board>& boards, const Board& board) {
  return std::find(boards.begin(), boards.end(), board) != boards.end();
}

bool port_was_taken(const std::vector<Board>& before, const std::string& port_id) {
  return std::any_of(before.begin(), before.end(),
                     [&](const Board& b) { return b.port_id == port_id; });
}

}  // namespace

error::Result<std::optional<Board>> reappeared(const std::vector<Board>& before,
                                               const std::vector<Board>& now, const Board& target,
                                               Mode wanted) {
  if (contains(now, target) && target.mode != wanted)
    return std::optional<Board>{};  // not restarted yet
  std::vector<Board> candidates;
  for (const Board& b : now) {
    if (b.mode != wanted) continue;
    // A board on a port that was taken before, other than the target's own, was
    // there all along: some other board.
    if (b.port_id != target.port_id && port_was_taken(before, b.port_id)) continue;
    candidates.push_back(b);
  }
  if (candidates.size() > 1) return fail(ErrorKind::MultipleDevices);
  if (candidates.size() == 1 && device::compatible(candidates[0], target))
    return std::optional<Board>{candidates[0]};
  return std::optional<Board>{};
}

error::Result<Board> after_touch(device::PortWatcher& watcher, const std::vector<Board>& before,
                                 const Board& target, const Timing& timing,
                                 const ProgressFn& progress,
                                 const std::function<bool()>& cancelled) {
  if (cancelled()) return fail(ErrorKind::FlashCancelled);
  const auto start = Clock::now();
  bool manual_reported = false;
  if (auto touched = watcher.touch(target); !touched.ok()) {
    // A held port, or one this user may not open, would stop a flash after a manual
    // boot all the same.
    if (touched.error().kind == ErrorKind::PortBusy ||
        touched.error().kind == ErrorKind::PortPermission)
      return touched.error();
    // The board did not take the reset: the user has to enter download mode by hand.
    progress(Stage::ManualBoot, 5);
    manual_reported = true;
  }
  bool gone = false;
  std::optional<Board> remembered;
  for (;;) {
    if (cancelled()) return fail(ErrorKind::FlashCancelled);
    TRY(std::vector<Board> now, watcher.list());
    if (!contains(now, target)) gone = true;
    if (gone) {
      TRY(std::optional<Board> found, reappeared(before, now, target, Mode::Bootloader));
      // A board is trusted once two polls in a row see it the same: a port that
      // is still settling is not used.
      if (found && remembered == found) return *found;
      remembered = found;
    }
    if (!manual_reported && Clock::now() - start >= timing.limit) {
      progress(Stage::ManualBoot, 5);
      manual_reported = true;
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

error::Result<Board> wait_running(device::PortWatcher& watcher, const std::vector<Board>& before,
                                  const Board& target, const Timing& timing) {
  const auto start = Clock::now();
  for (;;) {
    TRY(std::vector<Board> now, watcher.list());
    TRY(std::optional<Board> found, reappeared(before, now, target, Mode::Running));
    if (found) return *found;
    if (Clock::now() - start >= timing.limit) return fail(ErrorKind::CableOrDisconnect);
    std::this_thread::sleep_for(timing.poll);
  }
}

}  // namespace rudix::flash
