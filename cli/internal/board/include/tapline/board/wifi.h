#pragma once
// The Wi-Fi side of one board connection. BLE is slow for mirrored video, so once
// the board reports an address on a network this computer can reach, the session
// moves to a TCP link there; when that link dies it comes back to the BLE link,
// which stays connected underneath the whole time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/threads.h"
#include "tapline/proto/session.h"

namespace tapline::board {

class Conn;

inline constexpr auto kWiFiCheckEvery = std::chrono::seconds(2);
// A move to Wi-Fi as a whole, and the TCP dial inside it: an unreachable address
// must not keep a board busy for long.
inline constexpr auto kWiFiMoveLimit = std::chrono::seconds(4);
inline constexpr auto kWiFiDialLimit = std::chrono::milliseconds(1500);
inline constexpr auto kFallBackLimit = std::chrono::seconds(8);
// The wait after a failed attempt doubles from 10 s up to 60 s.
inline constexpr auto kBackoffMin = std::chrono::seconds(10);
inline constexpr auto kBackoffMax = std::chrono::seconds(60);
inline constexpr auto kNetLimit = std::chrono::seconds(15);

inline constexpr const char* kWiFiDropped = "Wi-Fi link dropped";

// The wait imposed after a failure that follows a wait of previous.
base::Duration nextBackoff(base::Duration previous);

// The board's address on its Wi-Fi network from its status, or empty when it has
// none worth dialling: "net" must be "sta" or "ap", and "ip" an IP address that
// is not the unspecified one.
std::string boardIP(const base::Json& status);

// The start-up preference: "ble" when TAPLINE_TRANSPORT says so, else "auto".
std::string TransportMode();

// The TCP port boards listen on, unless TAPLINE_WIFI_PORT names another (so that
// simulated boards running side by side on one machine each have their own).
base::Result<uint16_t> WiFiPort();

using DialFn = std::function<base::Result<std::shared_ptr<proto::Link>>(const base::Context&,
                                                                        const std::string& host)>;
using HelloFn = std::function<base::Result<std::shared_ptr<proto::Session>>(
    const base::Context&, const std::shared_ptr<proto::Link>&)>;

class WifiLink : public std::enable_shared_from_this<WifiLink> {
 public:
  WifiLink(DialFn dial, HelloFn hello, base::Duration every);
  ~WifiLink();

  // Starts the task that watches conn; it holds conn only while it works on it.
  void run(std::weak_ptr<Conn> conn);
  // Ends the task; idempotent.
  void stop();

  // Sets the preference ("auto" or "ble") and allows a new attempt at once.
  void setMode(const std::string& mode);
  // setMode, and for "ble" the move back from Wi-Fi done here and now (waiting
  // for one already under way): a request that asks the board next must not
  // have its session replaced under it by the task.
  void prefer(Conn& conn, const std::string& mode);
  struct State {
    std::string mode;
    std::string lastErr;
    base::Duration backoff{0};
  };
  State state();

  // Moves conn's session to a TCP link at address (one move at a time).
  void up(Conn& conn, const std::string& address);
  // Brings conn's session back onto its BLE link.
  void fallBack(Conn& conn, const std::shared_ptr<proto::Link>& ble);
  // Records a failed attempt and pushes the next one back.
  void failed(const std::string& reason);
  // False when a move is already in progress.
  bool claim();
  // Waits up to limit for a move in progress to end, then claims.
  bool claimWithin(base::Duration limit);
  void release();

 private:
  void loop(std::weak_ptr<Conn> weak);
  void check(Conn& c);

  const DialFn dial_;
  const HelloFn hello_;
  const base::Duration every_;

  std::mutex mu_;
  std::condition_variable wake_;       // setMode and stop cut the wait short
  std::condition_variable released_;   // a move ended
  std::string boardId_;                // guarded by mu_; for the log
  std::string mode_;                   // guarded by mu_
  base::Clock::time_point retryAt_{};  // guarded by mu_
  base::Duration backoff_{0};          // guarded by mu_
  std::string lastErr_;                // guarded by mu_
  bool done_ = false;                  // guarded by mu_
  bool nudged_ = false;                // guarded by mu_
  bool moving_ = false;                // guarded by mu_
  bool started_ = false;               // guarded by mu_
  base::Threads task_;                 // the manager's loop
};

}  // namespace tapline::board
