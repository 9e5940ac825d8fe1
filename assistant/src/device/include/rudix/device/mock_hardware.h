#pragma once
// Simulated boards for mock mode: a board list that changes over time to act out a
// named scenario, answering list/touch/hid_mode the way real boards would, including
// re-enumeration under a new port id after every restart.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rudix/device/port_watcher.h"

namespace rudix::device {

class MockHardware final : public PortWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Scenarios: "happy" (default, also for unknown names), "blank", "legacy",
  // "two-devices", "no-device", "ambiguous-replug", "bootloader-timeout", "disconnect",
  // "wrong-chip", "small-flash", "hid-readback-failed".
  explicit MockHardware(std::string scenario = "happy", Now now = Clock::now);

  const std::string& scenario() const { return scenario_; }

  error::Result<std::vector<Board>> list() override;
  error::Result<Link> hid_mode(const Board& board, std::optional<Link> wanted) override;
  error::Status touch(const Board& board) override;

  // Hooks for the mock flasher.
  // A loader connection to a listed bootloader board; "legacy" boards still run old
  // firmware until touched, so the loader does not answer them.
  error::Status connect(const Board& board);
  // "disconnect": the board drops off the bus the first time this is asked.
  bool drop_once(const Board& board);
  // The flasher's reset: the board restarts into its firmware.
  void reset(const Board& board);

  // How long a restart keeps a board off the bus.
  static constexpr std::chrono::milliseconds kRestart{10};
  static constexpr std::chrono::milliseconds kSlowRestart{180};
  static constexpr std::chrono::milliseconds kNoDeviceWindow{1200};

 private:
  struct SimBoard {
    int number = 0;
    Mode mode = Mode::Running;
    Link link = Link::Ble;
    int generation = 0;             // bumps on each restart: a new port id
    Clock::time_point hidden_until; // off the bus until then
    bool old_firmware = false;      // "legacy": listed as bootloader, loader silent
  };

  Board describe(const SimBoard& b) const;
  SimBoard* find_listed(const Board& board);  // under mu_
  void restart(SimBoard& b, Mode mode, std::chrono::milliseconds delay);  // under mu_

  const std::string scenario_;
  const Now now_;
  const Clock::time_point created_;
  std::mutex mu_;
  std::vector<SimBoard> boards_;  // guarded by mu_
  bool extra_added_ = false;      // guarded by mu_ ("ambiguous-replug")
  bool dropped_ = false;          // guarded by mu_ ("disconnect")
};

}  // namespace rudix::device
