#pragma once
// An agent home of its own in a scratch folder, whose board is the simulator,
// for benchmarks that time whole `tapline` commands as a user runs them. The
// benchmark defines TAPLINE_BIN and TAPLINE_SIM_BIN.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace bench {

struct SimHome {
  std::string dir;
  base::proc::Options opts;

  // name starts the scratch folder's name.
  explicit SimHome(const std::string& name) {
    dir = (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid())))
              .string();
    std::filesystem::create_directories(dir);
    opts.extraEnv = {{"TAPLINE_HOME", dir + "/home"},
                     {"TAPLINE_SIM", TAPLINE_SIM_BIN},
                     {"CLI_SIM_NVS", dir + "/sim.nvs"}};
  }
  ~SimHome() {
    (void)run({"daemon", "stop"});
    // The daemon answers "stop" before it has gone: it may still be finishing a
    // history record and removing its socket. Wait for the socket to go, then
    // clear what is left, a second time if a late file got in the way.
    auto sock = std::filesystem::path(dir) / "home" / "daemon.sock";
    for (int i = 0; i < 200 && std::filesystem::exists(sock); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    for (int i = 0; i < 2 && std::filesystem::exists(dir); i++)
      std::filesystem::remove_all(dir, ec);
  }
  SimHome(const SimHome&) = delete;
  SimHome& operator=(const SimHome&) = delete;

  // One command; true when it exited 0.
  bool run(const std::vector<std::string>& args) { return output(args).has_value(); }
  // One command's standard output when it exited 0.
  std::optional<std::string> output(const std::vector<std::string>& args) {
    auto r = base::proc::run(base::Context::background(), TAPLINE_BIN, args, "",
                             std::chrono::seconds(120), opts);
    if (!r.ok() || r->exitCode != 0) return std::nullopt;
    return r->out;
  }
};

}  // namespace bench
