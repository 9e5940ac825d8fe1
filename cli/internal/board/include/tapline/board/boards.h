#pragma once
// The boards the daemon knows: finding one by selector (scan, pick), opening it
// (connect, handshake, start streaming), pairing and forgetting, and the one
// connection (Conn) kept per board across its sessions.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "tapline/audio/audio.h"
#include "tapline/board/conn.h"
#include "tapline/board/wifi.h"
#include "tapline/carrier/transport.h"
#include "tapline/config/config.h"

namespace tapline::board {

inline constexpr auto kDefaultScanTime = std::chrono::seconds(4);
inline constexpr auto kOpenLimit = std::chrono::seconds(15);
inline constexpr auto kAppBusyFor = std::chrono::seconds(30);
inline constexpr auto kSlotRetryFor = std::chrono::seconds(20);
inline constexpr auto kSlotRetryEvery = std::chrono::seconds(2);

// Shared by the "devices" answer and board selection.
inline constexpr const char* kSlotsHeld =
    "near, but not taking a CLI link: both of its Bluetooth slots are held (the phone, and often "
    "macOS "
    "keeping it as a keyboard). On this Mac: System Settings > Bluetooth > the board > Forget This "
    "Device, then try again";

// What the boards are reached with; the daemon's own settings hold these.
struct Setup {
  std::shared_ptr<carrier::Transport> Transport;
  std::shared_ptr<config::Config> Config;
  std::string Dir;             // the agent home: pointer models, the hearing's model
  std::string Version;         // told to an Android phone's share
  base::Duration ScanTime{0};  // kDefaultScanTime when left zero
  // The board's TCP carrier; empty: TCP to the Wi-Fi port (WiFiPort).
  DialFn DialWiFi;
  // How often each board's Wi-Fi manager looks for a move; 2 s when not positive.
  base::Duration WiFiCheck{0};
};

// The handshake with the installation's client ID and the keys stored in cfg.
base::Result<std::shared_ptr<proto::Session>> helloWith(const std::shared_ptr<config::Config>& cfg,
                                                        const base::Context& ctx,
                                                        const std::shared_ptr<proto::Link>& link);

class Boards {
 public:
  // setup is read at each use, so settings made after construction count.
  explicit Boards(const Setup& setup) : setup_(setup) {}
  // Ends every board's transcriber: its settings come from here.
  ~Boards();
  Boards(const Boards&) = delete;
  Boards& operator=(const Boards&) = delete;

  // The "devices" answer: the boards connected, then the ones advertising.
  base::Result<base::OrderedJson> devices(const base::Context& ctx);
  base::Result<std::vector<carrier::Found>> scan(const base::Context& ctx);
  static bool matches(const carrier::Found& f, const std::string& selector);
  base::Result<carrier::Found> pick(const base::Context& ctx, const std::string& selector,
                                    bool preferPaired);
  // The board a request means, opened or reused.
  base::Result<std::shared_ptr<Conn>> conn(const base::Context& ctx, const std::string& selector);
  // Pairs the board the selector means and opens it: its id, name and "paired".
  base::Result<base::Json> pair(const base::Context& ctx, const std::string& selector);
  // Forgets one paired board here: its id and what was done.
  base::Result<base::Json> unpair(const std::string& selector);
  // Closes every board (the daemon stops).
  void closeAll();

  // The settings for transcribing on this computer: none unless listening in mode local.
  std::optional<audio::Local> localHearing();

 private:
  bool hadConn(const std::string& selector);
  std::shared_ptr<Conn> awaitFallBack(const base::Context& ctx, const std::string& selector);
  base::Result<std::shared_ptr<Conn>> open(const base::Context& ctx, const carrier::Found& found,
                                           const std::string& selector,
                                           std::shared_ptr<proto::Link> link);
  base::Result<std::shared_ptr<proto::Session>> hello(const base::Context& ctx,
                                                      const std::shared_ptr<proto::Link>& link);
  std::shared_ptr<WifiLink> newWifi(const std::shared_ptr<Conn>& c);
  void hearingFor(const std::shared_ptr<Conn>& c);
  std::shared_ptr<Conn> takeConn(const std::string& id);
  void noteApp();
  bool appBusy();
  std::string maybeFull() const;
  static base::Error explain(const base::Error& e);

  const Setup& setup_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;  // guarded by mu_
  base::Clock::time_point appAt_{};                     // guarded by mu_
  std::mutex linkMu_;  // one radio operation (scan, connect, pair, handshake) at a time
};

}  // namespace tapline::board
