/*
 * Turns frames from the CLI into pairing, sessions and command replies, and seals what the board
 * sends back. A frame enters at onFrame; a hello creates the link's session, without which control
 * records are ignored, and onRecord opens a command, has run() answer it and seals the reply.
 * Video and audio go to at most one link each, chosen by command. mu_ guards the shared state and
 * isn't recursive, so methods that take it must not be called with it held, and the callbacks run
 * with it released.
 */
#include "board.h"

#include <thread>

#include "base/strings.h"
#include "tapline/proto/commands.h"
#include "words.h"

namespace sim::board {

namespace proto = tapline::proto;

namespace {

constexpr const char* kWindowRemedy =
    ": unplug the board and plug it in again, then pair within 3 minutes";

// The board log's page escaping: backslash and newline are written with a backslash.
std::string escapeLog(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped too, so that a backslash followed by n in the log stays distinct
    // from a real newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Tests the first word only; run() then hands the phone the whole command, arguments included.
bool isPhoneCommand(std::string_view word) {
  namespace c = proto::cmd;
  for (auto w : {c::kMove, c::kAbs, c::kClick, c::kPress, c::kRelease, c::kKey, c::kType, c::kHome,
                 c::kHomeScreen, std::string_view("state")}) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

Board::Board(Settings settings, Nvs nvs, std::unique_ptr<PhoneCommands> phone, PhoneInfo info)
    : settings_(std::move(settings)),
      info_(std::move(info)),
      boot_(settings_.boot),
      phone_(std::move(phone)),
      nvs_(std::move(nvs)) {
  log_ = settings_.earlierLog;
  // Keeps the boot line from being glued to an unfinished last line of the earlier log.
  if (!log_.empty() && log_.back() != '\n') log_ += "\n";
  log("boot: board " + proto::hexOf(nvs_.boardId()));
}

Board::~Board() {
  // phone_ is declared before mu_ and links_, so without this it would be destroyed after them,
  // while its threads could still be calling in.
  phone_.reset();
}

uint32_t Board::millis() const {
  return static_cast<uint32_t>(std::chrono::duration_cast<Millis>(Clock::now() - boot_).count());
}

Board::LinkId Board::addLink(Writer write, std::string kind) {
  std::lock_guard lk(mu_);
  // Ids count up and aren't handed out again, so an id kept after its link is gone finds nothing
  // instead of a newer link.
  LinkId id = nextLink_++;
  links_[id].write = std::move(write);
  links_[id].kind = std::move(kind);
  return id;
}

void Board::removeLink(LinkId id) {
  std::lock_guard lk(mu_);
  links_.erase(id);
  // No link has the id -1, so later video or audio chunks find no target and are dropped quietly.
  if (streamTo_ == id) streamTo_ = -1;
  if (audioTo_ == id) audioTo_ = -1;
}

// The pointer is good only while mu_ stays held, since removeLink may erase the entry afterwards.
Board::Link* Board::linkLocked(LinkId id) {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : &it->second;
}

bool Board::onFrame(LinkId id, std::string_view frame) {
  if (frame.empty()) return true;
  auto body = frame.substr(1);
  switch (static_cast<uint8_t>(frame[0])) {
    case proto::kPair: {
      std::lock_guard lk(mu_);
      if (Link* l = linkLocked(id)) onPair(*l, body);
      return true;
    }
    case proto::kHello:
      onHello(id, body);
      return true;
    case proto::kControl:
      // Control records are passed whole, type byte included, because Open takes the complete
      // frame; the handshake handlers get only the body.
      return onRecord(id, frame);
    default:
      return true;  // unknown types are ignored, as on the board
  }
}

// Under mu_.
void Board::onPair(Link& l, std::string_view body) {
  auto pair = proto::parsePair(body);
  if (!pair) return;
  // A window of zero means pairing is closed from the start; otherwise the time runs from boot_,
  // and a request at exactly the limit still passes.
  if (settings_.pairWindow.count() == 0) {
    (void)l.write(proto::errorFrame(std::string("pairing window closed") + kWindowRemedy));
    return;
  }
  if (Clock::now() - boot_ > settings_.pairWindow) {
    (void)l.write(proto::errorFrame(std::string("pairing window expired") + kWindowRemedy));
    return;
  }
  // The board makes a new key pair for each pairing; the stored key is derived from the shared
  // secret and both public keys.
  auto own = proto::newKeyPair();
  if (!own.ok()) return;
  auto shared = proto::x25519(own->priv, pair->cliPub);
  if (!shared.ok()) {
    (void)l.write(proto::errorFrame("pairing failed: bad public key"));
    return;
  }
  auto key = proto::PairKey(*shared, pair->cliPub, own->pub);
  if (!key.ok()) return;
  // The key is stored before the paired frame goes out, so a client isn't told it is paired when
  // the board failed to keep the key.
  if (auto st = nvs_.setKey(pair->client, *key); !st.ok()) {
    (void)l.write(proto::errorFrame("pairing failed: " + st.error().message()));
    return;
  }
  log("paired with client " + proto::hexOf(pair->client).substr(0, 8));
  (void)l.write(proto::pairedFrame(own->pub, nvs_.boardId(), proto::PairMAC(*key, pair->client)));
}

void Board::onHello(LinkId id, std::string_view body) {
  auto hello = proto::parseHello(body);
  if (!hello) return;
  {
    std::lock_guard lk(mu_);
    Link* l = linkLocked(id);
    if (!l) return;
    auto key = nvs_.key(hello->client);
    if (!key) {
      // A hello from an unknown client also ends the session this link had before.
      l->session.reset();
      (void)l->write(proto::errorFrame("not paired"));
      return;
    }
    // The session keys mix the client's nonce with a fresh one from the board, so each handshake
    // gives new keys. If this or the key derivation fails, the earlier session stays in place.
    auto boardNonce = proto::randomFixed<16>();
    if (!boardNonce.ok()) return;
    auto keys = proto::SessionKeys(*key, hello->cliNonce, *boardNonce);
    if (!keys.ok()) return;
    // A new handshake starts every counter again.
    l->session =
        Session{hello->client, *proto::NewAEAD(keys->fromCli), *proto::NewAEAD(keys->toCli)};
    // Video stops with the old session; the client has to send "stream on" again.
    if (streamTo_ == id) streamTo_ = -1;
    log("session for client " + proto::hexOf(hello->client).substr(0, 8));
    (void)l->write(proto::welcomeFrame(*boardNonce, nvs_.boardId(),
                                       proto::HelloMAC(*key, hello->cliNonce, *boardNonce)));
  }
  // Sent after the block because sendStatus takes mu_ itself.
  sendStatus(id);
}

bool Board::onRecord(LinkId id, std::string_view frame) {
  std::string command;
  std::string cmdId;
  {
    std::lock_guard lk(mu_);
    Link* l = linkLocked(id);
    if (!l || !l->session) return true;
    auto opened = l->session->fromCli.Open(proto::kDirCli, frame);
    // Replays and forgeries are dropped, as the CLI does with ours.
    if (!opened.ok() || opened->counter <= l->session->ctrIn || opened->plaintext.empty()) {
      return true;
    }
    // Moved only once a record has opened, so a damaged one can't push it forward. Gaps are
    // allowed: after 5, counter 9 is accepted and a late 6 is then dropped.
    l->session->ctrIn = opened->counter;
    l->recordsIn++;
    // On a Wi-Fi link a positive wifiDropAfter replaces dropAfter. With 3, the third accepted
    // record ends the link. The count belongs to the link, so a new handshake doesn't restart it.
    int dropAt = l->kind == "wifi" && settings_.wifiDropAfter > 0 ? settings_.wifiDropAfter
                                                                  : settings_.dropAfter;
    if (dropAt > 0 && l->recordsIn >= dropAt) {
      // The record is lost with the link, as when a board resets mid-command: the
      // CLI is left waiting for a reply that never comes.
      log("dropping the link at this record (fault setting)");
      return false;
    }
    if (static_cast<uint8_t>(opened->plaintext[0]) != proto::kKindCommand) return true;
    auto [word, text] = cut(std::string_view(opened->plaintext).substr(1));
    // Copied into strings that outlive the block, since the opened record goes away at its end.
    cmdId = word;
    command = text;
  }
  // run() is called without mu_, which its branches take as they need it. The busy setting answers
  // before any command is looked at, the "sim" ones included.
  std::string reply = settings_.busy ? "err busy: the app is using the board" : run(id, command);
  // The wait holds no lock, so other links and the video carry on meanwhile.
  if (settings_.replyDelay.count() > 0) std::this_thread::sleep_for(settings_.replyDelay);
  (void)sendControl(id, proto::kKindReply, cmdId + " " + reply);
  return true;
}

std::string Board::run(LinkId id, std::string_view command) {
  auto [word, args] = cut(command);
  if (command == proto::cmd::kStreamOn || command == "stream off") {
    {
      std::lock_guard lk(mu_);
      if (command == proto::cmd::kStreamOn) {
        // The last link to ask gets the video. "stream off" from another link leaves the stream
        // alone but is still answered "ok".
        streamTo_ = id;
      } else if (streamTo_ == id) {
        streamTo_ = -1;
      }
    }
    sendStatus(id);
    return "ok";
  }
  if (command == proto::cmd::kListenRawOn || command == proto::cmd::kListenRawOff) {
    listenRaw(id, command == proto::cmd::kListenRawOn);
    return "ok";
  }
  if (command == proto::cmd::kHeard) {
    if (settings_.heardFault == "busy") return "err busy: the app is using the board";
    if (settings_.heardFault == "unsupported") return "err unknown command: heard";
    // A copy that grows in a fixed order: the configured lines, then heardLine as if one second
    // old, then the app's lines with age 0.
    base::Json lines = settings_.heardLines;
    if (!settings_.heardLine.empty()) lines.push_back({{"ago", 1000}, {"t", settings_.heardLine}});
    if (appLines)
      for (auto& line : appLines())
        if (!line.empty()) lines.push_back({{"ago", 0}, {"t", line}});
    return "ok " + base::Json{{"app", settings_.heardApp}, {"lines", lines}}.dump();
  }
  if (command == proto::cmd::kSnap) {
    {
      std::lock_guard lk(mu_);
      log("snap");
      if (Link* l = linkLocked(id)) snaps_[l->kind]++;
    }
    // Called with mu_ released, because the phone's threads need that lock to send video. onSnap
    // runs even when the phone reports an error.
    auto st = phone_->snap();
    if (onSnap) onSnap();
    return st.ok() ? "ok" : "err snap: " + st.error().message();
  }
  // These are the board's own; other "sim" commands go to the phone. "sim links x" also lands here
  // and gets the usage error.
  if (word == "sim" && (base::startsWith(args, "links") || base::startsWith(args, "wifi ")))
    return linkCommand(id, args);
  if (word == "sim") {
    auto reply = phone_->simCommand(args);
    statusToAll();  // a switched setting shows at once, as a real change would
    return reply;
  }
  if (command == proto::cmd::kPace) {
    if (settings_.pace <= 0) return "err unknown command: pace";
    return "ok " + std::to_string(settings_.pace);
  }
  if (word == proto::cmd::kNet) return netCommand(args);
  if (settings_.keepsLog && command == proto::cmd::kCrash) return "ok " + settings_.crash;
  if (settings_.keepsLog && word == proto::cmd::kLogs) return logs(args);
  if (isPhoneCommand(word)) return phone_->command(command);
  return "err unknown command: " + std::string(word);
}

// "net" reports the Wi-Fi settings; "net {json}" changes them.
std::string Board::netCommand(std::string_view args) {
  if (args.empty()) {
    std::lock_guard lk(mu_);
    return "ok " + netLocked().dump();
  }
  auto req = base::parseJson(args);
  if (!req || !req->is_object()) return "err net: expected a JSON object";
  std::string mode = req->value("mode", "");
  base::Json next;
  if (mode == "sta") {
    std::string ssid = req->value("ssid", "");
    if (ssid.empty()) return "err net: ssid missing";
    // Stands in for a failed join: nothing is stored, so the earlier network settings stay in
    // force.
    if (!settings_.wifiPass.empty() && req->value("pass", "") != settings_.wifiPass)
      return "err net: could not join " + base::quote(ssid) + ": wrong password";
    next = {{"mode", "sta"}, {"ssid", ssid}, {"pass", req->value("pass", "")}};
  } else if (mode == "ap") {
    // The network name ends in the board id's hex digits after the first eight, that is, without
    // its first four bytes.
    next = {{"mode", "ap"}, {"ssid", "Tapline-" + proto::hexOf(nvs_.boardId()).substr(8)}};
  } else {
    return "err net: unknown mode " + base::quote(mode);
  }
  {
    std::lock_guard lk(mu_);
    if (auto st = nvs_.setNet(next); !st.ok()) return "err net: " + st.error().message();
    log("net: mode " + mode);
  }
  // Runs only after the settings were stored, and with mu_ released, so the callback can call
  // setWifiAddress.
  if (onNet) onNet(next);
  statusToAll();  // the new mode shows at once, as its address does
  return "ok";
}

// "sim links": which carrier this command came on, which one gets the video, and
// how many "snap" commands each carrier brought. "sim wifi drop": every Wi-Fi link
// ends, as when the network goes away.
std::string Board::linkCommand(LinkId id, std::string_view args) {
  if (args == "wifi drop") {
    if (!onWifiDrop) return "err sim: no Wi-Fi side";
    // After the reply: the command may well have come over Wi-Fi.
    std::thread([drop = onWifiDrop] {
      std::this_thread::sleep_for(Millis(100));
      drop();
    }).detach();
    return "ok";
  }
  if (args != "links") return "err usage: sim links | sim wifi drop";
  std::lock_guard lk(mu_);
  Link* self = linkLocked(id);
  // With nobody streaming, streamTo_ is -1, the lookup gives null and "stream" is reported as an
  // empty string.
  Link* stream = linkLocked(streamTo_);
  base::Json snaps = base::Json::object();
  for (auto& [kind, n] : snaps_) snaps[kind] = n;
  base::Json out = {
      {"this", self ? self->kind : ""}, {"stream", stream ? stream->kind : ""}, {"snaps", snaps}};
  return "ok " + out.dump();
}

base::Json Board::net() const {
  std::lock_guard lk(mu_);
  return nvs_.net();
}

// Works on a copy, so the default mode and the address are reported but not stored. While the mode
// is "off", neither address nor port is added, even if they are set.
base::Json Board::netLocked() const {
  base::Json out = nvs_.net();
  if (!out.contains("mode")) out["mode"] = "off";
  if (out["mode"] != "off") {
    out["ip"] = wifiIp_;
    if (wifiPort_ > 0) out["port"] = wifiPort_;
  }
  return out;
}

void Board::setWifiAddress(const std::string& ip, int port) {
  {
    std::lock_guard lk(mu_);
    wifiIp_ = ip;
    wifiPort_ = port;
  }
  statusToAll();
}

std::string Board::logs(std::string_view args) {
  auto parts = base::split(base::trimSpace(args), " ");
  auto offset = parts.size() == 2 ? base::parseInt(parts[0]) : std::nullopt;
  auto size = parts.size() == 2 ? base::parseInt(parts[1]) : std::nullopt;
  if (!offset || !size || *offset < 0 || *size <= 0) return "err usage: logs OFFSET SIZE";
  std::lock_guard lk(mu_);
  size_t total = log_.size();
  // An offset past the end is moved to the end and gives an empty page. With 100 bytes held, "logs
  // 90 50" answers "ok 100 100" and the last ten bytes.
  size_t from = std::min<size_t>(static_cast<size_t>(*offset), total);
  std::string page = log_.substr(from, static_cast<size_t>(*size));
  // The first number is the offset to ask for next; it counts raw bytes, not the longer escaped
  // text. The reader is done when it equals the total.
  std::string reply = "ok " + std::to_string(from + page.size()) + " " + std::to_string(total);
  if (!page.empty()) reply += " " + escapeLog(page);
  return reply;
}

base::Status Board::sealControlLocked(Link& l, uint8_t kind, std::string_view payload) {
  if (!l.session) return base::Error("no session");
  l.controlOut++;
  // Happens once per link. With skipCounterAfter 2 and a single session, the records carry
  // counters 1, 2, 4, 5.
  if (settings_.skipCounterAfter > 0 && l.controlOut > settings_.skipCounterAfter && !l.skipped) {
    l.skipped = true;  // as if one record had been lost on the way
    l.session->ctrB++;
    log("skipping control counter " + std::to_string(l.session->ctrB) + " (fault setting)");
  }
  std::string plain(1, static_cast<char>(kind));
  plain.append(payload);
  // The counter is raised before use, so a session's first record has 1, which passes a receiver
  // that starts from 0 and wants a higher number. Holding mu_ across the write keeps records
  // leaving in counter order.
  return l.write(
      l.session->toCli.Seal(proto::kDirBoard, proto::kControl, ++l.session->ctrB, plain));
}

// Takes mu_ and looks the link up again, since it may have been removed while the command ran.
base::Status Board::sendControl(LinkId id, uint8_t kind, std::string_view payload) {
  std::lock_guard lk(mu_);
  Link* l = linkLocked(id);
  if (!l) return base::Error("link closed");
  return sealControlLocked(*l, kind, payload);
}

base::Status Board::sendVideo(std::string_view chunk) {
  std::lock_guard lk(mu_);
  Link* l = linkLocked(streamTo_);
  // No listener counts as success, so the sender need not care whether anyone is watching.
  if (!l || !l->session) return base::Ok();
  // Video and audio records carry the chunk itself; the kind comes from the type.
  auto& s = *l->session;
  return l->write(s.toCli.Seal(proto::kDirVideo, proto::kVideo, ++s.ctrV, chunk));
}

// Raw sound goes over Wi-Fi only, as on the board; over the pipe the command is
// taken and does nothing.
void Board::listenRaw(LinkId id, bool on) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    Link* l = linkLocked(id);
    if (on && l && l->kind == "wifi") {
      // Asking again on the same link changes nothing, but a request from another Wi-Fi link takes
      // the sound over and calls onListenRaw(true) once more.
      changed = audioTo_ != id;
      audioTo_ = id;
    } else if (!on && audioTo_ == id) {
      audioTo_ = -1;
      changed = true;
    }
  }
  if (changed && onListenRaw) onListenRaw(on);
}

base::Status Board::sendAudio(std::string_view chunk) {
  std::lock_guard lk(mu_);
  Link* l = linkLocked(audioTo_);
  if (!l || !l->session) return base::Ok();
  // Audio has its own counter and direction, so its numbering is independent of video and control
  // records.
  auto& s = *l->session;
  return l->write(s.toCli.Seal(proto::kDirAudio, proto::kAudio, ++s.ctrA, chunk));
}

void Board::setMirroring(bool on) {
  {
    std::lock_guard lk(mu_);
    // Repeated reports of the same state send no status messages.
    if (mirroring_ == on) return;
    mirroring_ = on;
  }
  statusToAll();
}

void Board::statusToAll() {
  std::vector<LinkId> ids;
  {
    std::lock_guard lk(mu_);
    // The ids are collected first because sendStatus takes mu_ for each link; one removed in
    // between is simply not found.
    for (auto& [id, l] : links_) ids.push_back(id);
  }
  for (auto id : ids) sendStatus(id);
}

void Board::noteVideo() {
  std::lock_guard lk(mu_);
  lastVideo_ = Clock::now();
}

void Board::tick() {
  std::vector<LinkId> due;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, l] : links_) {
      // Any status sent moves lastStatus, so a link that just got one after a command waits a full
      // statusEvery from then.
      if (l.session && Clock::now() - l.lastStatus >= settings_.statusEvery) due.push_back(id);
    }
  }
  for (auto id : due) sendStatus(id);
}

void Board::sendStatus(LinkId id) {
  std::lock_guard lk(mu_);
  Link* l = linkLocked(id);
  if (!l || !l->session) return;
  l->lastStatus = Clock::now();
  (void)sealControlLocked(*l, proto::kKindStatus, statusLocked().dump());
}

base::Json Board::statusLocked() const {
  auto now = Clock::now();
  long long vage = 0;
  if (lastVideo_ != Clock::time_point{}) {
    // Zero is kept for "no video yet", so video that came within this millisecond is reported as
    // 1.
    vage = std::max<long long>(1, std::chrono::duration_cast<Millis>(now - lastVideo_).count());
  }
  base::Json net = netLocked();
  base::Json st = {
      {"ap", mirroring_ ? "streaming" : "idle"},
      {"fz", 0},
      {"vage", vage},
      {"up", millis()},
      {"owner", settings_.ownerApp ? "app" : "cli"},
      {"busy", settings_.ownerApp ? 1 : 0},
      {"net", net["mode"]},
      {"ip", net.value("ip", "")},
      {"abs", settings_.absPointer ? 1 : 0},
      {"src", info_.src},
      {"w", info_.w},
      {"h", info_.h},
      {"fw", "sim"},
  };
  if (net.contains("port")) st["wport"] = net["port"];
  // Merged last, so the phone's values replace those above under the same names. This runs under
  // mu_, so screenStatus must not call back into board methods that take the lock.
  st.update(phone_->screenStatus());  // a phone with a screen speaks for it
  return st;
}

// Apart from the constructor, callers hold mu_.
void Board::log(const std::string& line) {
  auto up = std::chrono::duration_cast<Millis>(Clock::now() - boot_).count();
  log_ += "[" + std::to_string(up) + "] " + line + "\n";
  if (log_.size() > kLogKeep) {
    // Cuts at a line end so the log starts with a whole line. At 33000 bytes the search starts at
    // 232; a newline at 250 removes 251 bytes and leaves 32749.
    size_t cut = log_.find('\n', log_.size() - kLogKeep);
    log_.erase(0, cut == std::string::npos ? log_.size() - kLogKeep : cut + 1);
  }
}

}  // namespace sim::board
