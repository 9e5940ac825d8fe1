/*
 * Gathers bytes from the pty into command lines on one background thread and answers each line
 * before taking the next. An answer is built under mu_, which also guards the recorded commands
 * and the settings, and is written after the lock is released, so commands() and hidm() do not
 * wait on a slow port. The thread starts once the object is fully built and is joined in the
 * destructor.
 */
#include "sim/console/console.h"

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace sim::console {

base::Result<std::unique_ptr<ConsoleSim>> ConsoleSim::start(ConsoleConfig config) {
  auto pty = Pty::open();
  if (!pty.ok()) return pty.error();
  std::unique_ptr<ConsoleSim> sim(new ConsoleSim(std::move(pty.value()), std::move(config)));
  sim->thread_ = std::thread([s = sim.get()] { s->serve(); });
  return sim;
}

ConsoleSim::~ConsoleSim() {
  // The thread uses pty_ and the other members, so it must be joined before they are destroyed;
  // the 20 ms poll timeout lets an idle one notice stop_.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ConsoleSim::commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::string ConsoleSim::hidm() const {
  std::lock_guard lk(mu_);
  return config_.hidm;
}

void ConsoleSim::serve() {
  std::string line;
  char buf[256];
  while (!stop_) {
    pollfd pfd{pty_->master(), POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    ssize_t n = ::read(pty_->master(), buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      // Both "status\r\n" and "status\n" give "status"; a partial command stays in line across
      // reads until its newline arrives.
      if (buf[i] == '\r') continue;
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        continue;
      }
      answer(line);
      line.clear();
    }
  }
}

void ConsoleSim::send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(pty_->master(), text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ConsoleSim::answer(const std::string& command) {
  std::string out;
  {
    std::lock_guard lk(mu_);
    commands_.push_back(command);
    for (int i = 0; i < config_.log_lines; ++i)
      out += "I (" + std::to_string(1000 + i) + ") hid: poll tick\r\n";
    std::string body;
    if (command == "status") {
      if (config_.answer_garbage) {
        body = "status unavailable";
      } else {
        nlohmann::ordered_json status;
        if (!config_.hidm.empty()) status["hidm"] = config_.hidm;
        status["busy"] = config_.busy;
        status["owner"] = config_.owner;
        status["fw"] = "0.2.11";
        body = status.dump();
      }
    } else if (command == "hidmode usb" || command == "hidmode ble") {
      // "hidmode " is 8 characters, so "hidmode ble" stores "ble", which later status answers
      // report.
      config_.hidm = command.substr(8);
      body = "ok " + config_.hidm + ", restarting";
    } else {
      body = "err unknown command";
    }
    out += std::string(1, config_.status_digit) + " " + body + "\r\n";
  }
  send(out);
}

}  // namespace sim::console
