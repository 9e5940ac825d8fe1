/*
 * Gives a test its own folder, environment variables, dispatcher and HTTP server. A call goes from
 * a client through the server to the dispatcher, and the reply comes back the same way; events
 * leave the dispatcher through the shell, which forwards them to the server. The server needs the
 * dispatcher and the dispatcher needs the shell, so the shell learns of the server last and
 * forgets it before the server stops.
 */
#pragma once
// A back end behind a real bridge in this process, with the environment under the
// test's control: commands go over HTTP with the token, events come over the stream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "rudix/bridge/bridge.h"
#include "rudix/bridge/test_client.h"
#include "rudix/commands/dispatcher.h"
#include "rudix/manifest/manifest.h"

namespace rudix::commands::testing {

namespace fs = std::filesystem;
using bridge::testing::Client;
using bridge::testing::EventReader;
using bridge::testing::HttpReply;

class BridgeShell final : public Shell {
 public:
  // Events sent before the server is attached or after it is detached are dropped. The lock is
  // held while forwarding, so the server cannot be detached in the middle of an emit.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(mu);
    if (bridge) bridge->emit(name, payload);
  }
  bool open() const override { return is_open; }
  std::mutex mu;
  bridge::Bridge* bridge = nullptr;  // guarded by mu
  std::atomic<bool> is_open{true};
};

class Rig {
 public:
  explicit Rig(std::map<std::string, std::string> vars,
               std::function<void(Environment&)> adjust = {}) {
    // The process id and the test name keep parallel runs apart, but two rigs alive in one test
    // would share this folder.
    root = fs::temp_directory_path() /
           ("rudix_cmd_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "home");
    if (!vars.count("HOME")) vars["HOME"] = (root / "home").string();
    Environment env = Environment::process(manifest::build_resources_folder());
    env.getenv = [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      // A variable absent from the map reads as unset, even if the process has it.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.temp_dir = root / "tmp";
    if (adjust) adjust(env);
    shell = std::make_shared<BridgeShell>();
    dispatcher = std::make_unique<Dispatcher>(std::move(env), shell);
    bridge::Options o;
    o.ping = std::chrono::milliseconds(200);
    auto b = bridge::Bridge::start(*dispatcher, {}, o);
    EXPECT_TRUE(b.ok());
    server = std::move(b).value();
    std::lock_guard lk(shell->mu);
    shell->bridge = server.get();
  }
  ~Rig() {
    shell->is_open = false;
    {
      std::lock_guard lk(shell->mu);
      shell->bridge = nullptr;
    }
    // The server refers to the dispatcher, so it stops first; the files go last, once the jobs are
    // joined.
    server->stop();
    dispatcher.reset();  // joins watchers and jobs
    fs::remove_all(root);
  }

  Client client() const { return Client(server->port(), server->token()); }
  HttpReply call(const std::string& command,
                 const nlohmann::json& args = nlohmann::json::object()) const {
    return client().invoke(command, args);
  }
  std::unique_ptr<EventReader> events() const {
    auto r = std::make_unique<EventReader>(server->port(), server->token());
    EXPECT_EQ(r->wait_open(), 200);
    return r;
  }
  // The fixture home of a mock scenario.
  fs::path mock_home(const std::string& scenario = "happy") const {
    return root / "tmp" / ("rudix-mock-session-" + scenario);
  }

  fs::path root;
  std::shared_ptr<BridgeShell> shell;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<bridge::Bridge> server;
};

inline std::map<std::string, std::string> mock(const std::string& scenario = "") {
  std::map<std::string, std::string> v{{"RUDIX_MOCK", "1"}};
  // Left unset, the scenario is "happy", whose folder mock_home() uses by default.
  if (!scenario.empty()) v["RUDIX_MOCK_SCENARIO"] = scenario;
  return v;
}

}  // namespace rudix::commands::testing
