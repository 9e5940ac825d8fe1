/*
 * Plays boards on a simulated bus, where a restart changes a board's mode and generation and hides
 * it until a point in time. Nothing runs in the background: each lookup compares the injected
 * clock with that point, so a test clock can drive the whole scenario. A caller's Board is matched
 * against what would be listed now, so after a touch, link switch or reset it has to call list()
 * again for the new port id. The mutex guards the board list and the one-time scenario flags.
 */
#include "rudix/device/mock_hardware.h"

#include <algorithm>
#include <cstdio>

namespace rudix::device {

using error::ErrorKind;
using error::fail;

// created_ calls the member now_, since the parameter has been moved from by then; this relies on
// now_ being declared before created_.
MockHardware::MockHardware(std::string scenario, Now now)
    : scenario_(std::move(scenario)), now_(std::move(now)), created_(now_()) {
  SimBoard first{.number = 1};
  if (scenario_ == "blank") first.mode = Mode::Bootloader;
  if (scenario_ == "legacy") {
    first.mode = Mode::Bootloader;
    first.old_firmware = true;
  }
  boards_.push_back(first);
  if (scenario_ == "two-devices") boards_.push_back(SimBoard{.number = 2});
}

Board MockHardware::describe(const SimBoard& b) const {
  char serial[16];
  std::snprintf(serial, sizeof serial, "a0b1c2d3e4%02x", b.number);
  char port[64];
  // Board 1 starts as /dev/cu.usbmodem1001 and becomes /dev/cu.usbmodem1011 after one restart.
  std::snprintf(port, sizeof port, "/dev/cu.usbmodem%d%02d1", b.number, b.generation);
  Board board;
  board.port_id = port;
  board.label = "Orvena " + std::to_string(b.number);
  board.serial_number = serial;
  board.vid = kEspressifVid;
  board.pid = b.mode == Mode::Bootloader ? kBootloaderPid : kRunningPid;
  board.mode = b.mode;
  return board;
}

error::Result<std::vector<Board>> MockHardware::list() {
  auto t = now_();
  if (scenario_ == "no-device" && t - created_ < kNoDeviceWindow) return std::vector<Board>{};
  std::lock_guard lk(mu_);
  std::vector<Board> out;
  for (const SimBoard& b : boards_) {
    if (t >= b.hidden_until) out.push_back(describe(b));
  }
  std::sort(out.begin(), out.end(), [](const Board& a, const Board& b) { return a.port_id < b.port_id; });
  return out;
}

// The pointer refers into boards_, so it holds only under mu_ and until the vector grows.
MockHardware::SimBoard* MockHardware::find_listed(const Board& board) {
  auto t = now_();
  for (SimBoard& b : boards_) {
    if (t >= b.hidden_until && describe(b) == board) return &b;
  }
  return nullptr;
}

void MockHardware::restart(SimBoard& b, Mode mode, std::chrono::milliseconds delay) {
  b.mode = mode;
  b.generation++;
  b.hidden_until = now_() + delay;
}

error::Status MockHardware::touch(const Board& board) {
  std::lock_guard lk(mu_);
  SimBoard* b = find_listed(board);
  if (!b) return fail(ErrorKind::CableOrDisconnect);
  b->old_firmware = false;  // the old firmware honours the 1200-baud reset
  restart(*b, Mode::Bootloader, scenario_ == "bootloader-timeout" ? kSlowRestart : kRestart);
  if (scenario_ == "ambiguous-replug" && !extra_added_) {
    // Another board in download mode shows up just as ours re-enumerates.
    extra_added_ = true;
    SimBoard extra{.number = static_cast<int>(boards_.size()) + 1, .mode = Mode::Bootloader};
    // Copied before push_back, which may reallocate boards_ and leave b dangling.
    extra.hidden_until = b->hidden_until;
    boards_.push_back(extra);
  }
  return error::ok();
}

error::Result<Link> MockHardware::hid_mode(const Board& board, std::optional<Link> wanted) {
  if (board.mode == Mode::Bootloader) return fail(ErrorKind::NoDevice);
  std::lock_guard lk(mu_);
  SimBoard* b = find_listed(board);
  if (!b) return fail(ErrorKind::CableOrDisconnect);
  // Saved before the switch, because the caller is told the old link.
  Link current = b->link;
  if (wanted && *wanted != current) {
    // The firmware restarts with the new link; this scenario's firmware keeps the old.
    if (scenario_ != "hid-readback-failed") b->link = *wanted;
    restart(*b, Mode::Running, kRestart);
  }
  return current;
}

error::Status MockHardware::connect(const Board& board) {
  std::lock_guard lk(mu_);
  SimBoard* b = find_listed(board);
  if (!b || b->mode != Mode::Bootloader) return fail(ErrorKind::CableOrDisconnect);
  if (b->old_firmware) return error::AppError::make(ErrorKind::BootloaderTimeout, "no reply to SYNC");
  return error::ok();
}

bool MockHardware::drop_once(const Board& board) {
  if (scenario_ != "disconnect") return false;
  std::lock_guard lk(mu_);
  if (dropped_) return false;
  SimBoard* b = find_listed(board);
  if (!b) return false;
  // Set only once the board is found, so a call with an outdated Board does not use up the drop.
  dropped_ = true;
  restart(*b, Mode::Bootloader, kRestart);
  return true;
}

void MockHardware::reset(const Board& board) {
  std::lock_guard lk(mu_);
  if (SimBoard* b = find_listed(board)) restart(*b, Mode::Running, kRestart);
}

}  // namespace rudix::device
