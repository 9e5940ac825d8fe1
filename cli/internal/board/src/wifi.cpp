/*
 * Moves a board's session between BLE and Wi-Fi while the Conn stays the same. run starts a task
 * that wakes at a fixed interval, or at once after setMode, and lets check decide whether to go up
 * to Wi-Fi or fall back to BLE. Both moves make a new session, attach it and start it, and the
 * claim lets only one of them proceed at a time. mu_ guards the mode, the backoff and the claim,
 * and is not held during dialling or handshakes. stop ends the task, and run does nothing after
 * it.
 */
#include "tapline/board/wifi.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/strings.h"
#include "tapline/carrier/stream.h"
#include "tapline/carrier/transport.h"
#include "tapline/board/conn.h"
#include "tapline/daemon/log.h"
#include "tapline/proto/bytes.h"

namespace tapline::board {

using daemon::logLine;

// Doubles the wait within the two limits. Starting from zero it gives kBackoffMin, since twice
// zero is still below the minimum.
base::Duration nextBackoff(base::Duration previous) {
  base::Duration next = previous * 2;
  if (next < kBackoffMin) next = kBackoffMin;
  if (next > kBackoffMax) next = kBackoffMax;
  return next;
}

static bool unspecified(const std::string& ip) {
  unsigned char buf[16] = {};
  if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    for (int i = 0; i < 4; i++)
      if (buf[i]) return false;
    return true;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    for (unsigned char b : buf)
      if (b) return false;
    return true;
  }
  return false;
}

static bool isIP(const std::string& ip) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// Returns the address only when the status names one of the two network states and holds a usable
// IP. Anything missing or of the wrong type gives an empty string, on which check makes no
// attempt.
std::string boardIP(const base::Json& status) {
  if (!status.is_object()) return "";
  auto net = status.find("net");
  if (net == status.end() || !net->is_string() || (*net != "sta" && *net != "ap")) return "";
  auto ip = status.find("ip");
  if (ip == status.end() || !ip->is_string()) return "";
  std::string addr = ip->get<std::string>();
  if (!isIP(addr) || unspecified(addr)) return "";
  return addr;
}

std::string TransportMode() {
  const char* t = std::getenv("TAPLINE_TRANSPORT");
  return t && std::string(t) == "ble" ? "ble" : "auto";
}

// Unset and empty both mean the default port. A bad value is an error and not a silent default: 0,
// 65536 and "abc" are all refused.
base::Result<uint16_t> WiFiPort() {
  const char* p = std::getenv("TAPLINE_WIFI_PORT");
  if (!p || !*p) return carrier::kWiFiPort;
  auto n = base::parseInt(p);
  if (!n || *n <= 0 || *n > 65535)
    return base::Error("bad TAPLINE_WIFI_PORT " + base::quote(p) + " (a TCP port, 1-65535)");
  return static_cast<uint16_t>(*n);
}

WifiLink::WifiLink(DialFn dial, HelloFn hello, base::Duration every)
    : dial_(std::move(dial)),
      hello_(std::move(hello)),
      every_(every.count() > 0 ? every : base::Duration(kWiFiCheckEvery)),
      mode_(TransportMode()) {}

WifiLink::~WifiLink() {
  stop();
}

// If the task fails to start, started_ stays false and a later call can try again. boardId_ is
// stored because failed has no Conn to ask for the name it logs.
void WifiLink::run(std::weak_ptr<Conn> conn) {
  std::lock_guard lk(mu_);
  if (auto c = conn.lock()) boardId_ = c->ID;
  if (started_ || done_) return;
  // The task keeps this manager alive; the Conn (which owns the manager) only
  // while it works on it, so a forgotten Conn ends the task at its next check.
  started_ = task_.start([self = shared_from_this(), conn] { self->loop(conn); }).ok();
}

void WifiLink::stop() {
  {
    // done_ changes under the mutex so that the loop can't miss the wake-up between testing it and
    // going to sleep. The lock is dropped before the join because the loop needs it to see done_
    // and return.
    std::lock_guard lk(mu_);
    done_ = true;
  }
  wake_.notify_all();
  // The task itself may drop the last hold on the Conn that owns this manager;
  // join leaves the task to end by itself then.
  task_.join();
}

void WifiLink::loop(std::weak_ptr<Conn> weak) {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      wake_.wait_for(lk, every_, [&] { return done_ || nudged_; });
      if (done_) return;
      // Cleared before the check runs, so a mode set during the check causes another round at
      // once.
      nudged_ = false;
    }
    auto c = weak.lock();
    if (!c) return;
    check(*c);
  }
}

// Copies what it needs under mu_ and lets go before calling the Conn or starting a move, since
// failed and claim take mu_ themselves. The backoff holds up only moves to Wi-Fi; a mode of "ble"
// is acted on without waiting.
void WifiLink::check(Conn& c) {
  std::string mode;
  bool retryPassed;
  {
    std::lock_guard lk(mu_);
    mode = mode_;
    retryPassed = base::Clock::now() >= retryAt_;
  }
  std::string via = c.Via();
  if (via == "wifi" && mode == "ble") {
    if (auto ble = c.heldBleLink()) fallBack(c, ble);
    return;
  }
  if (via == "ble" && mode == "auto" && retryPassed) {
    std::string address = boardIP(c.Status().first);
    if (!address.empty()) up(c, address);
  }
}

// Choosing a mode, even the same one again, wipes the backoff and the last error, so the next
// attempt isn't held up by earlier failures.
void WifiLink::setMode(const std::string& mode) {
  {
    std::lock_guard lk(mu_);
    mode_ = mode;
    retryAt_ = {};
    backoff_ = base::Duration(0);
    lastErr_.clear();
    nudged_ = true;
  }
  wake_.notify_all();
}

WifiLink::State WifiLink::state() {
  std::lock_guard lk(mu_);
  return State{mode_, lastErr_, backoff_};
}

// Each call in a row doubles the wait before check tries Wi-Fi again; a successful move or setMode
// resets it.
void WifiLink::failed(const std::string& reason) {
  base::Duration wait;
  std::string id;
  {
    std::lock_guard lk(mu_);
    backoff_ = nextBackoff(backoff_);
    retryAt_ = base::Clock::now() + backoff_;
    lastErr_ = reason;
    wait = backoff_;
    id = boardId_;
  }
  logLine(id + ": Wi-Fi: " + reason + "; next attempt in " + base::formatDuration(wait));
}

// Doesn't wait: when another move is under way, up gives up and a later check can try again.
// fallBack uses claimWithin because it must not be skipped so lightly.
bool WifiLink::claim() {
  std::lock_guard lk(mu_);
  if (moving_) return false;
  moving_ = true;
  return true;
}

bool WifiLink::claimWithin(base::Duration limit) {
  std::unique_lock lk(mu_);
  if (!released_.wait_for(lk, limit, [&] { return !moving_; })) return false;
  moving_ = true;
  return true;
}

void WifiLink::release() {
  {
    std::lock_guard lk(mu_);
    moving_ = false;
  }
  released_.notify_all();
}

// Makes the move to BLE in the caller's thread instead of leaving it to the task. If the task was
// woken for the same move, the claim puts them in line and the second finds the session back
// already.
void WifiLink::prefer(Conn& c, const std::string& mode) {
  setMode(mode);
  if (mode != "ble" || c.Via() != "wifi") return;
  if (auto ble = c.heldBleLink()) fallBack(c, ble);
}

// The session on BLE is left in place until the Wi-Fi link is dialled, its handshake is done and
// the board's ID is checked, so a failure up to that point costs only a longer backoff.
void WifiLink::up(Conn& c, const std::string& address) {
  if (!claim()) return;
  struct Release {
    WifiLink* w;
    ~Release() { w->release(); }
  } release{this};

  base::Context ctx = base::Context::background().withTimeout(kWiFiMoveLimit);
  // The dial has a limit of its own inside the limit for the whole move, which the handshake and
  // start share.
  auto link = dial_(ctx.withTimeout(kWiFiDialLimit), address);
  if (!link.ok()) {
    failed("board's Wi-Fi not reachable from this computer (" + address + ")");
    return;
  }
  auto session = hello_(ctx, *link);
  if (!session.ok()) {
    (void)(*link)->Close();
    failed("Wi-Fi link refused: " + session.error().message());
    return;
  }
  // An address can pass to another device on the network, so the ID from the handshake decides,
  // not the address.
  if (base::hexEncode(proto::view((*session)->BoardID)) != c.ID) {
    (void)(*link)->Close();
    failed("Wi-Fi link refused: another board");
    return;
  }
  if (c.Via() != "ble") {
    // The session moved or ended meanwhile: this link is not needed.
    (void)(*session)->Close();
    return;
  }
  c.attach(*session, "wifi", *link);
  if (auto st = c.start(ctx); !st.ok()) {
    // The backoff is set before detach, so it is already in force when the new session ends.
    failed("Wi-Fi link: " + st.error().message());
    c.detach(*session, "Wi-Fi link: " + st.error().message());
    return;
  }
  {
    std::lock_guard lk(mu_);
    backoff_ = base::Duration(0);
    lastErr_.clear();
  }
  logLine(c.ID + ": session moved to Wi-Fi (" + address + ")");
}

void WifiLink::fallBack(Conn& c, const std::shared_ptr<proto::Link>& ble) {
  // One move at a time in either direction. A move to Wi-Fi that ends its own new
  // session lands here while it still holds the claim, so wait for it; so does a
  // request's move while the task makes the same one.
  if (!claimWithin(kFallBackLimit)) return;
  struct Release {
    WifiLink* w;
    ~Release() { w->release(); }
  } release{this};
  // Someone else brought the session back already, or let go of this link.
  if (c.Via() == "ble" || c.heldBleLink() != ble) return;

  // Recording a failure also sets retryAt_, which keeps check from going straight back to Wi-Fi
  // after the fall.
  failed(kWiFiDropped);
  c.endLinger();  // the handshake below reads the BLE link itself
  base::Context ctx = base::Context::background().withTimeout(kFallBackLimit);
  auto session = hello_(ctx, ble);
  base::Status st = base::Ok();
  if (!session.ok()) {
    st = session.error();
  } else {
    c.attach(*session, "ble", ble);
    st = c.start(ctx);
    // The new session is attached by now, so it has to be taken off again when it won't start.
    if (!st.ok()) c.detach(*session, st.error().message());
  }
  if (st.ok()) {
    logLine(c.ID + ": session back on BLE");
    return;
  }
  logLine(c.ID + ": no way back over BLE (" + st.error().message() +
          "); the next request reconnects");
  // The link failed to carry a session, so it is dropped and won't be offered for another fall
  // back.
  c.forgetBleLink(ble);
}

}  // namespace tapline::board
