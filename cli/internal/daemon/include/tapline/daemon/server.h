#pragma once
// The daemon: listens on daemon.sock, serves one request per connection on its
// own thread, dispatches by verb, and stops on request or after an idle period.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/net.h"
#include "base/result.h"
#include "base/threads.h"
#include "tapline/carrier/transport.h"
#include "tapline/config/config.h"
#include "tapline/daemon/conn.h"
#include "tapline/daemon/hearing.h"
#include "tapline/daemon/protocol.h"
#include "tapline/daemon/wifi.h"
#include "tapline/history/history.h"
#include "tapline/video/image.h"

namespace tapline::daemon {

inline constexpr auto kIdleCheckEvery = std::chrono::seconds(10);
inline constexpr auto kDefaultIdle = std::chrono::minutes(10);
inline constexpr auto kDefaultScanTime = std::chrono::seconds(4);
// Clients served at once; more are answered with an error at once. Each holds a
// descriptor and a thread or two, so the cap keeps a flood from starving the
// board links of either.
inline constexpr int kMaxClients = 512;
// A client sends its request line at once; one that has not within this time is
// dropped, so silent connections cannot fill the daemon's places.
inline constexpr auto kRequestLimit = std::chrono::seconds(5);
// The longest request line read; a longer one is answered kRequestTooLarge.
inline constexpr size_t kMaxRequest = 1 << 20;
inline constexpr const char* kRequestTooLarge = "request too large (the daemon takes at most 1 MiB)";
// Pause after accept fails for want of descriptors, memory or threads.
inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

inline constexpr const char* kAlreadyRunning = "a daemon is already running";
// Fails with kAlreadyRunning when one answers on dir/daemon.sock;
// otherwise removes a stale socket file and listens there.
base::Result<base::UniqueFd> Listen(const std::string& dir);

inline constexpr auto kOpenLimit = std::chrono::seconds(15);
inline constexpr auto kAppBusyFor = std::chrono::seconds(30);
inline constexpr auto kSlotRetryFor = std::chrono::seconds(20);
inline constexpr auto kSlotRetryEvery = std::chrono::seconds(2);
inline constexpr auto kSendLimit = std::chrono::seconds(15);

// The record of a phone action: "action" and its keys, coordinates as fractions
// of a w x h screen. Nothing for verbs that are not recorded, for a pointer
// action without a known size (w or h <= 0) or with too few coordinates.
std::optional<base::Json> stepFields(const Request& req, int w, int h);

// The size of the picture a screenshot with the request's scale and max size has
// for a w x h frame (the same rule as encoding it): the space of its coordinates.
std::pair<int, int> shotSize(int w, int h, const Request& req);

// Shared by the "devices" answer and board selection.
inline constexpr const char* kSlotsHeld =
    "near, but not taking a CLI link: both of its Bluetooth slots are held (the phone, and often macOS "
    "keeping it as a keyboard). On this Mac: System Settings > Bluetooth > the board > Forget This "
    "Device, then try again";

// Takes the Wi-Fi password out of the board's answer to "net" (it holds it while
// joined to a network); true when there was one.
bool withoutPassword(base::Json& board);
// The reply to a raw command as a client may see it: the board's answer to the
// status command "net" without the password, anything else unchanged.
std::string rawReplyWithoutPassword(std::string_view command, const std::string& reply);

// The phone-action verbs served by Server::io.
bool isIoVerb(std::string_view cmd);
// What is wrong with a phone-action request before anything is sent (too few
// coordinates); ok when nothing is.
base::Status checkIoRequest(const Request& req);

// The handshake with the installation's client ID and the keys stored in cfg.
base::Result<std::shared_ptr<proto::Session>> helloWith(const std::shared_ptr<config::Config>& cfg,
                                                        const base::Context& ctx,
                                                        const std::shared_ptr<proto::Link>& link);
// One page of the board's log: the offset after it, the log's size and the text.
struct BoardLogPage {
  long long next = 0;
  long long total = 0;
  std::string text;
};
// "NEXT TOTAL [TEXT]"; in TEXT a backslash and n is a newline, a backslash and
// any other character is that character.
base::Result<BoardLogPage> parseBoardLogPage(std::string_view page);
std::string unescapeBoardLog(std::string_view text);

class Server {
 public:
  std::shared_ptr<carrier::Transport> Transport;
  std::shared_ptr<config::Config> Config;
  std::string Dir;
  std::string Version;
  base::Duration Idle{0};      // exit after this long without requests; <= 0: never
  base::Duration ScanTime{0};  // 4 s when left zero
  base::Duration IdleCheck{0};     // how often the idle limit is checked; 10 s when not positive
  base::Duration RequestLimit{0};  // time to send the request line; kRequestLimit when not positive
  int MaxClients = kMaxClients;
  // The board's TCP carrier; empty: TCP to the Wi-Fi port (WiFiPort).
  DialFn DialWiFi;
  // How often each board's Wi-Fi manager looks for a move; 2 s when not positive.
  base::Duration WiFiCheck{0};

  // Waits for connection threads still running.
  virtual ~Server();

  // Serves until Stop; no error on a requested stop, else the accept error.
  base::Status Serve(base::UniqueFd listener);
  // Idempotent, callable from any thread.
  void Stop();
  // One request (every verb but the streamed ones).
  Response Do(const base::Context& ctx, const Request& req);

 // Board discovery, selection and pairing.
  Response devices(const base::Context& ctx);
  base::Result<std::vector<carrier::Found>> scan(const base::Context& ctx);
  static bool matches(const carrier::Found& f, const std::string& selector);
  base::Result<carrier::Found> pick(const base::Context& ctx, const std::string& selector, bool preferPaired);
  // The board a request means, opened or reused.
  base::Result<std::shared_ptr<Conn>> conn(const base::Context& ctx, const std::string& selector);
  bool hadConn(const std::string& selector);
  std::shared_ptr<Conn> awaitFallBack(const base::Context& ctx, const std::string& selector);
  base::Result<std::shared_ptr<Conn>> open(const base::Context& ctx, const carrier::Found& found,
                                           const std::string& selector,
                                           std::shared_ptr<proto::Link> link);
  // The handshake with this installation's client ID and stored keys.
  base::Result<std::shared_ptr<proto::Session>> hello(const base::Context& ctx,
                                                      const std::shared_ptr<proto::Link>& link);
  // A Conn's Wi-Fi manager, started.
  std::shared_ptr<WifiLink> newWifi(const std::shared_ptr<Conn>& c);

  // The "net" request: the link and the board's Wi-Fi, the preference, joining
  // a network or opening the hotspot.
  Response net(const base::Context& ctx, Conn& c, const std::string& text);
  Response pair(const base::Context& ctx, const std::string& selector);
  Response unpair(const std::string& selector);
  void noteApp();
  bool appBusy();
  static base::Error explain(const base::Error& e);

  // Seeing the phone: one image, or a live stream written to the client's socket.
  Response screenshot(const base::Context& ctx, Conn& c, const Request& req);
  void screencapture(const base::Context& ctx, int fd, const Request& req);
  // Phone actions: tap, longpress, swipe, text, keys, button.
  Response io(const base::Context& ctx, Conn& c, const Request& req);
  // Called after every phone action with its outcome, whatever it was: where the
  // action history hooks in. Empty: nothing is recorded.
  std::function<void(Conn&, const Request&, const base::Status&)> OnAction;

  // The board's log and the words of its last reset.
  Response boardlog(const base::Context& ctx, Conn& c);

  // Measures the pointer afresh and checks it at one point.
  Response calibrate(const base::Context& ctx, Conn& c);

  // Hearing: the listen setting and what the phone played; the settings for
  // transcribing here (none unless listening in mode local); a new Conn's hearing.
  Response listen(const base::Context& ctx, Conn& c, const std::string& text);
  base::OrderedJson heard(const base::Context& ctx, Conn& c, bool on, const std::string& mode,
                          const std::string& second);
  std::optional<audio::Local> local();
  void hearingFor(const std::shared_ptr<Conn>& c);

  // The action history: one recorder for the agent home's runs, made on first
  // use. Recording never fails a request; a problem is only logged.
  history::Recorder& recorder();
  // A screenshot looked at: the unscaled frame and the size it was sent at.
  void recordShot(const video::Image& frame, int width, int height);
  // A phone action and how it ended (err null: success). Coordinates are kept
  // as fractions of the screenshot they were taken from.
  void recordAction(Conn& c, const base::Error* err, const Request& req);

 private:
  Response info(Conn& c);
  Response send(const base::Context& ctx, Conn& c, const std::string& text);
  std::string maybeFull() const;
  void closeAll();
  std::shared_ptr<Conn> takeConn(const std::string& id);
  void handle(base::UniqueFd c);
  bool startHandler(base::UniqueFd& c);
  void acceptFailed(int err, bool& reported);
  bool stopping();
  void idle();
  void touch(int delta);

  std::mutex mu_;
  base::Clock::time_point last_;  // guarded by mu_
  int active_ = 0;                // guarded by mu_
  std::map<std::string, std::shared_ptr<Conn>> conns_;  // guarded by mu_
  base::Clock::time_point appAt_{};                      // guarded by mu_
  std::unique_ptr<history::Recorder> hist_;              // made under mu_; has its own lock
  std::mutex linkMu_;  // one radio operation (scan, connect, pair, handshake) at a time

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

}  // namespace tapline::daemon
