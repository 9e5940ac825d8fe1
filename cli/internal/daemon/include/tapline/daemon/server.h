#pragma once
// The daemon: listens on daemon.sock, serves one request per connection on its
// own thread, dispatches by verb, and stops on request or after an idle period.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/net.h"
#include "base/result.h"
#include "tapline/config/config.h"
#include "tapline/daemon/protocol.h"

namespace tapline::daemon {

inline constexpr auto kIdleCheckEvery = std::chrono::seconds(10);
inline constexpr auto kDefaultIdle = std::chrono::minutes(10);
inline constexpr auto kDefaultScanTime = std::chrono::seconds(4);

// Fails with "a daemon is already running" when one answers on dir/daemon.sock;
// otherwise removes a stale socket file and listens there.
base::Result<base::UniqueFd> Listen(const std::string& dir);

class Server {
 public:
  std::shared_ptr<config::Config> Config;
  std::string Dir;
  std::string Version;
  base::Duration Idle{0};      // exit after this long without requests; <= 0: never
  base::Duration ScanTime{0};  // 4 s when left zero

  // Waits for connection threads still running.
  virtual ~Server();

  // Serves until Stop; no error on a requested stop, else the accept error.
  base::Status Serve(base::UniqueFd listener);
  // Idempotent, callable from any thread.
  void Stop();
  // One request (every verb but the streamed ones).
  Response Do(const base::Context& ctx, const Request& req);

 protected:
  // The board a request means, opened or reused. Board verbs fail with its error.
  virtual base::Status conn(const base::Context& ctx, const std::string& device);

 private:
  void handle(base::UniqueFd c);
  void idle();
  void touch(int delta);

  std::mutex mu_;
  base::Clock::time_point last_;  // guarded by mu_
  int active_ = 0;                // guarded by mu_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;  // guarded by stopMu_
  std::atomic<int> listenFd_{-1};
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  int threads_ = 0;  // connection threads alive; guarded by threadsMu_
  bool debug_ = false;
};

}  // namespace tapline::daemon
