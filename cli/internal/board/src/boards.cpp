// Which board a request means: scanning, picking, opening, pairing and forgetting;
// the Wi-Fi manager and the hearing each new board gets.

#include <algorithm>

#include "base/strings.h"
#include "tapline/daemon/log.h"
#include "tapline/board/boards.h"
#include "tapline/board/hearing.h"
#include "tapline/carrier/stream.h"
#include "tapline/video/decoder.h"
#include "tapline/proto/bytes.h"

namespace tapline::board {

using daemon::logLine;

using base::Error;
using base::Json;
using base::Result;

namespace {

// Requests turn a selector into a Conn in stages: a live connection from conns_ first, then one
// returning over its kept BLE link, then a scan, a pick and a fresh handshake. linkMu_ covers
// scanning, connecting and the handshakes, so these run one at a time, while mu_ guards conns_ and
// appAt_. Where both are held, as in open, linkMu_ is taken first. A Conn stays in conns_ after
// its session ends and is reused on reconnect; pair and unpair take it out.
std::string idHex(const proto::BoardId& id) { return base::hexEncode(proto::view(id)); }

// One entry of the "devices" answer, keys in their fixed order.
base::OrderedJson deviceInfo(const std::string& id, const std::string& name, bool paired, bool connected) {
  base::OrderedJson e;
  e["id"] = id;
  e["name"] = name;
  e["platform"] = "ios";
  e["type"] = "tapline";
  e["state"] = "online";
  e["paired"] = paired;
  e["connected"] = connected;
  return e;
}

// An empty selector matches any id; otherwise it must be the full id or its last four characters,
// in either case. For id a1b2c3d4e5f6, both E5F6 and the full id match, but d4e5f6 does not.
bool selects(const std::string& id, const std::string& selector) {
  std::string sel = base::toLower(selector);
  return sel.empty() || id == sel || (sel.size() == 4 && base::endsWith(id, sel));
}

}  // namespace

Result<std::vector<carrier::Found>> Boards::scan(const base::Context& ctx) {
  std::lock_guard lk(linkMu_);
  return setup_.Transport->Scan(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(setup_.ScanTime));
}

// Works on the advertised suffix, since the full id is known only after a handshake.
bool Boards::matches(const carrier::Found& f, const std::string& selector) {
  std::string suffix = carrier::Suffix(f);
  // A board that advertises no suffix passes whatever the selector says; open compares the real id
  // once the handshake has given it.
  if (selector.empty() || suffix.empty()) return true;
  std::string sel = base::toLower(selector);
  if (sel == suffix) return true;
  // A full 12-digit id is compared by its last four digits: a1b2c3d4e5f6 matches suffix e5f6. Two
  // boards sharing a suffix both pass here.
  return sel.size() == 12 && sel.substr(8) == suffix;
}

std::string Boards::maybeFull() const {
  // The hint speaks of a board found before, so it is left out while the config remembers none.
  if (setup_.Config->Boards().empty()) return "";
  return " If it was found before: both of its Bluetooth slots may be held (the iPhone, and a CLI on "
         "another computer or another session); it advertises nothing then. Close the other CLI, or "
         "wait for it to finish.";
}

// A scan hit falls into one of two groups: boards that can be connected, and AppOnly ones, which
// matter only for the error text when no candidate is left. With preferPaired, one paired board
// among several candidates wins. pair passes false, so with one known and one new board nearby it
// asks for a selector.
Result<carrier::Found> Boards::pick(const base::Context& ctx, const std::string& selector, bool preferPaired) {
  TRY(auto found, scan(ctx));
  std::vector<carrier::Found> unreachable, candidates, paired;
  for (auto& f : found) {
    if (!matches(f, selector)) continue;
    if (f.AppOnly) {
      unreachable.push_back(f);
      continue;
    }
    candidates.push_back(f);
    std::string suffix = carrier::Suffix(f);
    if (!suffix.empty() && !setup_.Config->Match(suffix).empty()) paired.push_back(f);
  }
  // The kSlotsHeld kind is what conn looks for when it decides to retry, so it must stay distinct
  // from the plain not-found errors below.
  if (candidates.empty() && !unreachable.empty())
    return Error("board " + carrier::Suffix(unreachable[0]) + " is " + kSlotsHeld,
                 base::ErrorKind::kSlotsHeld);
  if (candidates.empty() && !selector.empty())
    return Error("board " + selector + " not found (is it plugged into the iPhone and near this computer?)" +
                 maybeFull());
  if (candidates.empty())
    return Error(
        "board not found: no \"Tapline\" nearby (plugged into the iPhone? firmware with CLI support?)" +
        maybeFull());
  // A single candidate is taken even if it is not paired; the missing pairing then shows up in the
  // handshake, and explain words it.
  if (candidates.size() == 1) return candidates[0];
  if (preferPaired && paired.size() == 1) return paired[0];
  std::vector<std::string> suffixes;
  for (auto& c : candidates) suffixes.push_back(carrier::Suffix(c));
  return Error("several boards found (" + base::join(suffixes, ", ") +
               "): pass --device <id> or set TAPLINE_DEVICE");
}

// Counts entries whose session has ended too, so it tells whether this process has had a Conn for
// the board, not whether one is live.
bool Boards::hadConn(const std::string& selector) {
  std::lock_guard lk(mu_);
  for (auto& [id, c] : conns_)
    if (selects(id, selector)) return true;
  return false;
}

void Boards::noteApp() {
  std::lock_guard lk(mu_);
  appAt_ = base::Clock::now();
}

bool Boards::appBusy() {
  std::lock_guard lk(mu_);
  // A default time point means the app was never noted. Each noteApp restarts the kAppBusyFor
  // window.
  return appAt_ != base::Clock::time_point{} && base::Clock::now() - appAt_ < kAppBusyFor;
}

Error Boards::explain(const Error& e) {
  if (e.is(base::ErrorKind::kNotPaired))
    return Error("not paired with this board: run tapline pair (within 3 minutes of plugging the board in)");
  return e;
}

// A board whose Wi-Fi link just died is coming back over the BLE link it kept:
// a new connection meanwhile would only compete with that.
std::shared_ptr<Conn> Boards::awaitFallBack(const base::Context& ctx, const std::string& selector) {
  std::vector<std::shared_ptr<Conn>> returning;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_)
      if (selects(id, selector) && !c->connected() && c->heldBleLink()) returning.push_back(c);
  }
  // With several boards returning, none can be chosen for the caller, so the wait is skipped.
  if (returning.size() != 1) return nullptr;
  auto& c = returning[0];
  auto until = base::Clock::now() + kFallBackLimit;
  // The wait also ends early once the BLE link is given up, because nothing is left to fall back
  // to.
  while (base::Clock::now() < until && !c->connected() && c->heldBleLink()) {
    if (!ctx.sleep(std::chrono::milliseconds(20))) return nullptr;
  }
  return c->connected() ? c : nullptr;
}

Result<std::shared_ptr<Conn>> Boards::conn(const base::Context& ctx, const std::string& selector) {
  {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Conn>> live;
    for (auto& [id, c] : conns_)
      if (selects(id, selector) && c->connected()) live.push_back(c);
    // Two live boards under an empty selector are ambiguous, so neither is returned here.
    if (live.size() == 1) return live[0];
  }
  if (auto back = awaitFallBack(ctx, selector)) return back;
  if (appBusy()) return Error(kAppBusy, base::ErrorKind::kAppBusy);
  // Taken before the first pick, so the time that scans take counts against kSlotRetryFor as well.
  auto started = base::Clock::now();
  auto picked = pick(ctx, selector, true);
  // A board that has just dropped our link often holds its slot a few seconds more.
  while (!picked.ok() && picked.error().is(base::ErrorKind::kSlotsHeld) &&
         hadConn(selector) && base::Clock::now() - started < kSlotRetryFor) {
    if (!ctx.sleep(kSlotRetryEvery)) return *ctx.err();
    picked = pick(ctx, selector, true);
  }
  if (!picked.ok()) return picked.error();
  return open(ctx, *picked, selector, nullptr);
}

Result<std::shared_ptr<Conn>> Boards::open(const base::Context& parent, const carrier::Found& found,
                                           const std::string& selector,
                                           std::shared_ptr<proto::Link> link) {
  // Held through the handshake and the first command, so no scan or other connect runs in between.
  // pair releases its own hold before it calls here.
  std::lock_guard radio(linkMu_);
  // One limit covers both connect attempts, the handshake and the start command.
  base::Context ctx = parent.withTimeout(kOpenLimit);
  if (!link) {
    auto l = setup_.Transport->Connect(ctx, found);
    if (!l.ok() && !ctx.done()) l = setup_.Transport->Connect(ctx, found);
    if (!l.ok()) return l.error();
    link = *l;
  }
  auto session = hello(ctx, link);
  if (!session.ok()) {
    (void)link->Close();
    return explain(session.error());
  }
  std::string id = idHex((*session)->BoardID);
  // The first point where the full id is known. It catches a board that matches let through
  // without a suffix.
  if (!selector.empty() && !selects(id, selector) ) {
    (void)link->Close();
    return Error("board " + selector + " not found (found " + id + ")");
  }
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    auto& slot = conns_[id];
    if (!slot) {
      slot = std::make_shared<Conn>(id, found.Name, video::FFmpeg().value_or(""));
      // Set before attach starts the reader, which may call it as soon as a status or busy reply
      // arrives.
      slot->onApp = [this] { noteApp(); };
      slot->Version = setup_.Version;
      slot->setWifi(newWifi(slot));
      hearingFor(slot);
    }
    c = slot;
  }
  // Must come before start: Send fails without a session, and its reply arrives through the reader
  // that attach starts.
  c->attach(*session, "ble", link);
  if (auto st = c->start(ctx); !st.ok()) {
    // Ends the session but leaves the Conn in conns_, so a later attempt reuses it.
    c->detach(*session, st.error().message());
    return Error("board " + id + " did not answer: " + st.error().message());
  }
  logLine(id + ": connected (" + found.Name + ")");
  return c;
}

Result<std::shared_ptr<proto::Session>> Boards::hello(const base::Context& ctx,
                                                      const std::shared_ptr<proto::Link>& link) {
  return helloWith(setup_.Config, ctx, link);
}

Result<std::shared_ptr<proto::Session>> helloWith(const std::shared_ptr<config::Config>& cfg,
                                                  const base::Context& ctx,
                                                  const std::shared_ptr<proto::Link>& link) {
  auto client = proto::fixedFrom<16>(*base::hexDecode(cfg->ClientID()));
  proto::KeyLookup lookup = [cfg](const proto::BoardId& id) -> std::optional<proto::Key32> {
    // The key is read from the store during the handshake, so pair has to save it before it opens
    // a session.
    auto key = cfg->Key(proto::view(id));
    if (!key) return std::nullopt;
    return proto::fixedFrom<32>(*key);
  };
  return proto::Hello(ctx, link, *client, lookup);
}

Result<Json> Boards::pair(const base::Context& parent, const std::string& selector) {
  auto found = pick(parent, selector, false);
  if (!found.ok()) return found.error();
  // Starts after the scan and bounds connecting and pairing; open gets the parent context and sets
  // a fresh limit.
  base::Context ctx = parent.withTimeout(kOpenLimit);
  std::shared_ptr<proto::Link> link;
  // A placeholder, since the result must outlive the lock's block; Pair overwrites it before it is
  // read.
  Result<proto::Paired> paired = Error("");
  {
    std::lock_guard radio(linkMu_);
    auto l = setup_.Transport->Connect(ctx, *found);
    if (!l.ok()) return l.error();
    link = *l;
    auto client = proto::fixedFrom<16>(*base::hexDecode(setup_.Config->ClientID()));
    paired = proto::Pair(ctx, link, *client);
  }
  if (!paired.ok()) {
    (void)link->Close();
    return paired.error();
  }
  std::string id = idHex(paired->board);
  if (auto st = setup_.Config->SetKey(proto::view(paired->board), proto::view(paired->key), found->Name); !st.ok()) {
    (void)link->Close();
    return st.error();
  }
  // A re-pair starts from a clean record.
  if (auto old = takeConn(id)) old->close();
  // Reuses the link that pairing ran on. The empty selector skips the id check, as the board is
  // already settled.
  auto c = open(parent, *found, "", link);
  // The key is stored by now, so the pairing stands even though this call fails.
  if (!c.ok()) return Error("paired, but the session failed: " + c.error().message());
  return Json{{"id", id}, {"name", found->Name}, {"message", "paired"}};
}

// Out of the map under mu_, closed by the caller without it: closing waits for
// the board's threads, which may be waiting for mu_ themselves (noteApp).
std::shared_ptr<Conn> Boards::takeConn(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return nullptr;
  auto c = std::move(it->second);
  conns_.erase(it);
  return c;
}

Result<Json> Boards::unpair(const std::string& selector) {
  std::vector<std::string> ids;
  if (!selector.empty()) {
    ids = setup_.Config->Match(selector);
  } else {
    for (auto& [id, b] : setup_.Config->Boards()) ids.push_back(id);
  }
  // Without a selector this works only when exactly one board is paired; none or several give the
  // count in the error.
  if (ids.size() != 1)
    return Error("unpair: " + std::to_string(ids.size()) + " paired boards match; pass --device <id>");
  if (auto old = takeConn(ids[0])) old->close();
  // The connection is closed first, so if Forget fails the board stays in the config but is
  // disconnected.
  if (auto st = setup_.Config->Forget(ids[0]); !st.ok()) return st.error();
  return Json{{"message", "forgotten here; the board keeps its key until it is unpaired in the app"},
              {"id", ids[0]}};
}

Result<base::OrderedJson> Boards::devices(const base::Context& ctx) {
  base::OrderedJson entries = base::OrderedJson::array();
  std::vector<std::string> seen;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_) {
      if (!c->connected()) continue;
      entries.push_back(deviceInfo(id, c->Name, true, true));
      // Kept in the form a scan reports, so a connected board that is also seen on air is not
      // listed twice: a1b2c3d4e5f6 is kept as e5f6.
      seen.push_back(id.substr(id.size() - 4));
    }
  }
  auto found = scan(ctx);
  // A failed scan fails the whole answer, including the connected boards already collected.
  if (!found.ok()) return found.error();
  for (auto& f : *found) {
    std::string suffix = carrier::Suffix(f);
    if (!suffix.empty() && std::find(seen.begin(), seen.end(), suffix) != seen.end()) continue;
    std::string id = suffix;
    bool paired = false;
    if (!suffix.empty()) {
      auto ids = setup_.Config->Match(suffix);
      // If two paired boards share the suffix, the entry keeps the bare suffix as its id and
      // counts as not paired.
      if (ids.size() == 1) {
        id = ids[0];
        paired = true;
      }
    }
    auto e = deviceInfo(id, f.Name, paired, false);
    if (f.AppOnly) {
      e["state"] = "unreachable";
      e["reason"] = kSlotsHeld;
    }
    entries.push_back(e);
  }
  base::OrderedJson data;
  data["devices"] = entries;
  return data;
}

Boards::~Boards() {
  std::lock_guard lk(mu_);
  for (auto& [id, c] : conns_) c->stopHearing();
}

// The entries stay in conns_, unlike with takeConn, so a later open finds and reuses them.
void Boards::closeAll() {
  // Closed outside mu_: closing waits for the board's threads, which may be
  // waiting for mu_ themselves (noteApp).
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_) all.push_back(c);
  }
  for (auto& c : all) c->close();
}

// open calls this while holding linkMu_ and mu_, so nothing here may take either lock.
std::shared_ptr<WifiLink> Boards::newWifi(const std::shared_ptr<Conn>& c) {
  DialFn dial = setup_.DialWiFi;
  if (!dial) {
    dial = [](const base::Context& ctx,
              const std::string& host) -> base::Result<std::shared_ptr<proto::Link>> {
      // Looked up at each dial, so a port error fails that dial and not the creation of the
      // manager.
      TRY(uint16_t port, WiFiPort());
      return carrier::dialStream(ctx, host, port);
    };
  }
  // The manager may outlive these boards in tests: it holds the store, not them.
  HelloFn hello = [cfg = setup_.Config](const base::Context& ctx, const std::shared_ptr<proto::Link>& l) {
    return helloWith(cfg, ctx, l);
  };
  auto w = std::make_shared<WifiLink>(std::move(dial), std::move(hello), setup_.WiFiCheck);
  w->run(c);
  return w;
}

// Returns nothing unless listening is on and its mode is local. The hearing gets this as a
// callback, so the config is read afresh at each call.
std::optional<audio::Local> Boards::localHearing() {
  auto l = setup_.Config->GetListen();
  if (!l.on || l.mode != "local") return std::nullopt;
  audio::Local settings;
  settings.FFmpeg = video::FFmpeg().value_or("");
  settings.Whisper = audio::FindWhisper();
  settings.Model = modelPath(setup_.Dir);
  // A hand-edited code that is no language counts as none.
  settings.Second = langCode(l.second);
  if (settings.Second.empty()) settings.Second = systemSecond();
  return settings;
}

void Boards::hearingFor(const std::shared_ptr<Conn>& c) {
  // The callback holds this, so the hearing must be stopped before these boards are destroyed.
  auto h = std::make_shared<Hearing>(c->ID, [this] { return localHearing(); });
  c->setHearing(h);
  h->start();
}

}  // namespace tapline::board
