#pragma once
// The daemon: listens on daemon.sock, serves one request per connection on its
// own thread, dispatches by the verb table, and stops on request or after an idle period.

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "base/threads.h"
#include "tapline/board/boards.h"
#include "tapline/daemon/protocol.h"
#include "tapline/verbs/verbs.h"

namespace tapline::server {

inline constexpr auto kIdleCheckEvery = std::chrono::seconds(10);
inline constexpr auto kDefaultIdle = std::chrono::minutes(10);
// Clients served at once; more are answered with an error at once. Each holds a
// descriptor and a thread or two, so the cap keeps a flood from starving the
// board links of either.
inline constexpr int kMaxClients = 512;
// A client sends its request line at once; one that has not within this time is
// dropped, so silent connections cannot fill the daemon's places.
inline constexpr auto kRequestLimit = std::chrono::seconds(5);
// The longest request line read; a longer one is answered kRequestTooLarge.
inline constexpr size_t kMaxRequest = 1 << 20;
inline constexpr const char* kRequestTooLarge =
    "request too large (the daemon takes at most 1 MiB)";
// Pause after accept fails for want of descriptors, memory or threads.
inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

inline constexpr const char* kAlreadyRunning = "a daemon is already running";
// Fails with kAlreadyRunning when one answers on dir/daemon.sock;
// otherwise removes a stale socket file and listens there.
base::Result<base::UniqueFd> Listen(const std::string& dir);

using daemon::Request;
using daemon::Response;

// The settings of the boards are the server's own: Transport, Config, Dir, Version,
// ScanTime, DialWiFi and WiFiCheck (board::Setup).
class Server : public board::Setup {
 public:
  base::Duration Idle{0};          // exit after this long without requests; <= 0: never
  base::Duration IdleCheck{0};     // how often the idle limit is checked; 10 s when not positive
  base::Duration RequestLimit{0};  // time to send the request line; kRequestLimit when not positive
  int MaxClients = kMaxClients;
  // Called after every phone action with its outcome, whatever it was: where the
  // action history hooks in. Empty: nothing is recorded.
  verbs::ActionHook OnAction;

  Server() = default;
  // Waits for connection threads still running.
  virtual ~Server();

  // Serves until Stop; no error on a requested stop, else the accept error.
  base::Status Serve(base::UniqueFd listener);
  // Idempotent, callable from any thread.
  void Stop();
  // One request (every verb but the streamed ones), dispatched by the verb table.
  Response Do(const base::Context& ctx, const Request& req);
  // Do, telling progress to that hook (for the verbs that have any to tell).
  Response Do(const base::Context& ctx, const Request& req, const verbs::ProgressHook& progress);

  // The boards and what the handlers share, for tests and benchmarks that drive
  // one part directly.
  board::Boards& boards() { return boards_; }
  verbs::Env& env() { return env_; }

 private:
  void stream(const base::Context& ctx, int fd, const verbs::Verb& verb, const Request& req);
  void handle(base::UniqueFd c);
  bool startHandler(base::UniqueFd& c);
  void acceptFailed(int err, bool& reported);
  bool stopping();
  void idle();
  void touch(int delta);

  board::Boards boards_{*this};
  verbs::History history_{Dir};
  verbs::Env env_{*this, boards_, history_, OnAction, {}};

  std::mutex mu_;
  base::Clock::time_point last_;  // guarded by mu_
  int active_ = 0;                // guarded by mu_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;      // guarded by stopMu_
  int listenFd_ = -1;         // guarded by stopMu_
  base::UniqueFd reserveFd_;  // given up to accept (and turn away) a client when out of descriptors
  std::mutex threadsMu_;
  int threads_ = 0;  // connection threads alive; guarded by threadsMu_
  bool debug_ = false;
  base::Threads clients_;  // one thread per client connection
};

}  // namespace tapline::server
