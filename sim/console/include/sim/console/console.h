#pragma once
// A simulated board firmware console on a pseudo-terminal: answers "status" and
// "hidmode usb|ble" with "0 " lines, and prints log lines in between like the firmware.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "sim/console/pty.h"

namespace sim::console {

struct ConsoleConfig {
  std::string hidm = "usb";   // the link reported by "status"; "" leaves the key out
  int busy = 0;               // "busy" in the status
  std::string owner = "none"; // "owner" in the status
  int log_lines = 1;          // log lines printed before each answer
  char status_digit = '0';    // answers start with this digit and a space
  bool answer_garbage = false; // "status" answers with text that is not JSON
};

class ConsoleSim {
 public:
  static base::Result<std::unique_ptr<ConsoleSim>> start(ConsoleConfig config);
  ~ConsoleSim();

  const std::string& path() const { return pty_->path(); }
  // Every command line received, in order.
  std::vector<std::string> commands() const;
  std::string hidm() const;

 private:
  ConsoleSim(std::unique_ptr<Pty> pty, ConsoleConfig config)
      : pty_(std::move(pty)), config_(std::move(config)) {}
  void serve();
  void answer(const std::string& command);
  void send(const std::string& text);

  std::unique_ptr<Pty> pty_;
  mutable std::mutex mu_;
  ConsoleConfig config_;               // guarded by mu_
  std::vector<std::string> commands_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim::console
