#pragma once
// The flash service: which board the user picked, one flash job at a time with its
// progress and cancellation, and the keyboard/mouse link switch.
//
// Locks: `job_mu_` before `selected_mu_` and before `flashed_mu_`, never the other
// way round. The job itself runs without `job_mu_` so that `cancel` can reach it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rudix/device/board.h"
#include "rudix/device/port_watcher.h"
#include "rudix/error/error.h"
#include "rudix/flash/flasher.h"
#include "rudix/flash/timing.h"

namespace rudix::flash {

// 0: may still be cancelled; 1: writing has begun; 2: cancelled.
using CancelByte = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kCancellable = 0;
inline constexpr std::uint8_t kWriting = 1;
inline constexpr std::uint8_t kCancelled = 2;

inline constexpr std::size_t kMaxImage = 8u << 20;

class FlashService {
 public:
  FlashService(std::shared_ptr<device::PortWatcher> watcher, std::shared_ptr<Flasher> flasher,
               Timing timing);

  // Real mode: the system's serial ports, the serial flasher and real timing; mock
  // mode: MockHardware playing `scenario`, the mock flasher and mock timing.
  static std::unique_ptr<FlashService> create(bool mock, const std::string& scenario = "happy");

  error::Result<device::Board> select(const std::string& port_id);
  error::Result<device::Board> auto_select(const std::string& port_id);

  // Takes the one job slot for the board on `port_id`; the job id ("1", "2", ...).
  error::Result<std::string> reserve(const std::string& port_id);
  error::Status cancel(const std::string& job_id);
  void release(const std::string& job_id);

  // Runs the reserved job: flash, then switch the link when one is wanted. Releases
  // the job however it ends.
  error::Status run_with_hid(const std::string& job_id, Image image, const std::string& sha256,
                             std::optional<device::Link> link, const ProgressFn& progress);
  error::Status program(const device::Board& board, const std::shared_ptr<CancelByte>& cancel,
                        Image image, const std::string& sha256, const ProgressFn& progress);

  // The keyboard/mouse switch outside a job; "port_busy" while a job exists.
  error::Status hid_mode(device::Link wanted, const std::optional<std::string>& hint);
  // The switch itself: finds the board (by the agent's board-id hint, else the
  // flashed board), asks for the link and waits for the board to restart with it.
  error::Status configure_hid(device::Link wanted, const std::optional<std::string>& hint);

  std::optional<device::Board> selected() const;
  std::optional<device::Board> flashed() const;
  device::PortWatcher& watcher() { return *watcher_; }

 private:
  struct Job {
    std::string id;
    device::Board board;
    std::shared_ptr<CancelByte> cancel;
    bool started = false;
  };

  error::Result<device::Board> connect_board(const device::Board& board,
                                             const std::vector<device::Board>& before,
                                             const std::shared_ptr<CancelByte>& cancel,
                                             const ProgressFn& progress,
                                             std::unique_ptr<FlashSession>& session);

  std::shared_ptr<device::PortWatcher> watcher_;
  std::shared_ptr<Flasher> flasher_;
  const Timing timing_;
  std::atomic<std::uint64_t> next_job_{1};

  mutable std::mutex job_mu_;
  std::optional<Job> job_;  // guarded by job_mu_
  mutable std::mutex selected_mu_;
  std::optional<device::Board> selected_;  // guarded by selected_mu_
  mutable std::mutex flashed_mu_;
  std::optional<device::Board> flashed_;  // guarded by flashed_mu_
};

// Whether the image is a build's labelled test image rather than board firmware.
bool is_test_image(Image image);

// Lowercase hex SHA-256 of the image.
std::string sha256_hex(Image image);

}  // namespace rudix::flash
