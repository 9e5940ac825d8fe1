#include "board.h"

#include <thread>

#include "base/strings.h"
#include "proto/commands.h"

namespace sim::board {

namespace proto = tapline::proto;

namespace {

std::pair<std::string_view, std::string_view> cut(std::string_view s) {
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

// The board log's page escaping: backslash and newline are written with a backslash.
std::string escapeLog(std::string_view text) {
  std::string out;
  for (char c : text) {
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

}  // namespace

Board::Board(Settings settings, Nvs nvs, std::unique_ptr<PhoneCommands> phone, PhoneInfo info,
             Writer write)
    : settings_(std::move(settings)), info_(std::move(info)), write_(std::move(write)),
      phone_(std::move(phone)), nvs_(std::move(nvs)) {
  log("boot: board " + proto::hexOf(nvs_.boardId()));
}

bool Board::onFrame(std::string_view frame) {
  if (frame.empty()) return true;
  auto body = frame.substr(1);
  switch (static_cast<uint8_t>(frame[0])) {
    case proto::kPair:
      onPair(body);
      return true;
    case proto::kHello:
      onHello(body);
      return true;
    case proto::kControl:
      return onRecord(frame);
    default:
      return true;  // unknown types are ignored, as on the board
  }
}

void Board::onPair(std::string_view body) {
  auto pair = proto::parsePair(body);
  if (!pair) return;
  auto age = Clock::now() - boot_;
  if (settings_.pairWindow.count() == 0) {
    (void)write_(proto::errorFrame(
        "pairing window closed: unplug the board and plug it in again, then pair within 3 minutes"));
    return;
  }
  if (age > settings_.pairWindow) {
    (void)write_(proto::errorFrame(
        "pairing window expired: unplug the board and plug it in again, then pair within 3 minutes"));
    return;
  }
  auto own = proto::newKeyPair();
  if (!own.ok()) return;
  auto shared = proto::x25519(own->priv, pair->cliPub);
  if (!shared.ok()) {
    (void)write_(proto::errorFrame("pairing failed: bad public key"));
    return;
  }
  auto key = proto::PairKey(*shared, pair->cliPub, own->pub);
  if (!key.ok()) return;
  std::lock_guard lk(mu_);
  if (auto st = nvs_.setKey(pair->client, *key); !st.ok()) {
    (void)write_(proto::errorFrame("pairing failed: " + st.error().message()));
    return;
  }
  log("paired with client " + proto::hexOf(pair->client).substr(0, 8));
  (void)write_(proto::pairedFrame(own->pub, nvs_.boardId(), proto::PairMAC(*key, pair->client)));
}

void Board::onHello(std::string_view body) {
  auto hello = proto::parseHello(body);
  if (!hello) return;
  std::unique_lock lk(mu_);
  auto key = nvs_.key(hello->client);
  if (!key) {
    session_.reset();
    (void)write_(proto::errorFrame("not paired"));
    return;
  }
  auto boardNonce = proto::randomFixed<16>();
  if (!boardNonce.ok()) return;
  auto keys = proto::SessionKeys(*key, hello->cliNonce, *boardNonce);
  if (!keys.ok()) return;
  session_ = Session{hello->client, *proto::NewAEAD(keys->fromCli), *proto::NewAEAD(keys->toCli)};
  log("session for client " + proto::hexOf(hello->client).substr(0, 8));
  (void)write_(proto::welcomeFrame(*boardNonce, nvs_.boardId(),
                                   proto::HelloMAC(*key, hello->cliNonce, *boardNonce)));
  lk.unlock();
  sendStatus();
}

bool Board::onRecord(std::string_view frame) {
  std::string command;
  std::string id;
  bool last = false;
  {
    std::lock_guard lk(mu_);
    if (!session_) return true;
    auto opened = session_->fromCli.Open(proto::kDirCli, frame);
    // Replays and forgeries are dropped, as the CLI does with ours.
    if (!opened.ok() || opened->counter <= session_->ctrIn || opened->plaintext.empty()) {
      return true;
    }
    session_->ctrIn = opened->counter;
    recordsIn_++;
    if (settings_.dropAfter > 0 && recordsIn_ >= settings_.dropAfter) {
      log("dropping the link after this record (fault setting)");
      last = true;
    }
    if (static_cast<uint8_t>(opened->plaintext[0]) != proto::kKindCommand) return !last;
    auto [cmdId, text] = cut(std::string_view(opened->plaintext).substr(1));
    id = cmdId;
    command = text;
  }
  std::string reply = settings_.busy ? "err busy: the app is using the board" : run(command);
  if (settings_.replyDelay.count() > 0) std::this_thread::sleep_for(settings_.replyDelay);
  (void)sendControl(proto::kKindReply, id + " " + reply);
  return !last;
}

std::string Board::run(std::string_view command) {
  auto [word, args] = cut(command);
  if (command == proto::cmd::kStreamOn || command == "stream off") {
    {
      std::lock_guard lk(mu_);
      if (session_) session_->streaming = command == proto::cmd::kStreamOn;
    }
    sendStatus();
    return "ok";
  }
  if (command == proto::cmd::kListenRawOn || command == proto::cmd::kListenRawOff) return "ok";
  if (command == proto::cmd::kHeard) {
    base::Json lines = base::Json::array();
    if (!settings_.heardLine.empty()) lines.push_back({{"ago", 1000}, {"t", settings_.heardLine}});
    return "ok " + base::Json{{"app", 1}, {"lines", lines}}.dump();
  }
  if (command == proto::cmd::kSnap) {
    if (onSnap) onSnap();
    return "ok";
  }
  if (command == proto::cmd::kPace) return "ok 1";
  if (word == proto::cmd::kNet) return net(args);
  if (command == proto::cmd::kCrash) return "ok power-on reset (simulated board)";
  if (word == proto::cmd::kLogs) return logs(args);
  if (word == proto::cmd::kMove || word == proto::cmd::kAbs || word == proto::cmd::kClick ||
      word == proto::cmd::kPress || word == proto::cmd::kRelease || word == proto::cmd::kKey ||
      word == proto::cmd::kType || word == proto::cmd::kHome || word == proto::cmd::kHomeScreen ||
      word == "state") {
    return phone_->command(command);
  }
  return "err unknown command: " + std::string(word);
}

// "net" reports the Wi-Fi settings; "net {json}" changes them. The simulated board
// reaches nothing but this machine, so its address is always loopback.
std::string Board::net(std::string_view args) {
  std::unique_lock lk(mu_);
  if (args.empty()) {
    base::Json out = nvs_.net();
    if (!out.contains("mode")) out["mode"] = "off";
    return "ok " + out.dump();
  }
  auto req = base::parseJson(args);
  if (!req || !req->is_object()) return "err net: expected a JSON object";
  std::string mode = req->value("mode", "");
  base::Json next;
  if (mode == "sta") {
    std::string ssid = req->value("ssid", "");
    if (ssid.empty()) return "err net: ssid missing";
    next = {{"mode", "sta"}, {"ssid", ssid}, {"pass", req->value("pass", "")}, {"ip", "127.0.0.1"}};
  } else if (mode == "ap") {
    next = {{"mode", "ap"}, {"ssid", "Tapline-" + proto::hexOf(nvs_.boardId()).substr(8)},
            {"ip", "127.0.0.1"}};
  } else {
    return "err net: unknown mode " + base::quote(mode);
  }
  if (auto st = nvs_.setNet(next); !st.ok()) return "err net: " + st.error().message();
  log("net: mode " + mode);
  lk.unlock();
  sendStatus();
  return "ok";
}

std::string Board::logs(std::string_view args) {
  auto parts = base::split(base::trimSpace(args), " ");
  auto offset = parts.size() == 2 ? base::parseInt(parts[0]) : std::nullopt;
  auto size = parts.size() == 2 ? base::parseInt(parts[1]) : std::nullopt;
  if (!offset || !size || *offset < 0 || *size <= 0) return "err usage: logs OFFSET SIZE";
  std::lock_guard lk(mu_);
  size_t total = log_.size();
  size_t from = std::min<size_t>(static_cast<size_t>(*offset), total);
  std::string page = log_.substr(from, static_cast<size_t>(*size));
  std::string reply = "ok " + std::to_string(from + page.size()) + " " + std::to_string(total);
  if (!page.empty()) reply += " " + escapeLog(page);
  return reply;
}

base::Status Board::sealLocked(uint8_t type, uint8_t direction, uint32_t& counter, uint8_t kind,
                               std::string_view payload) {
  if (!session_) return base::Error("no session");
  counter++;
  std::string plain(1, static_cast<char>(kind));
  plain.append(payload);
  return write_(session_->toCli.Seal(direction, type, counter, plain));
}

base::Status Board::sendControl(uint8_t kind, std::string_view payload) {
  std::lock_guard lk(mu_);
  return sealControlLocked(kind, payload);
}

base::Status Board::sealControlLocked(uint8_t kind, std::string_view payload) {
  if (!session_) return base::Error("no session");
  controlOut_++;
  if (settings_.skipCounterAfter > 0 && controlOut_ > settings_.skipCounterAfter && !skipped_) {
    skipped_ = true;  // as if one record had been lost on the way
    session_->ctrB++;
    log("skipping control counter " + std::to_string(session_->ctrB) + " (fault setting)");
  }
  return sealLocked(proto::kControl, proto::kDirBoard, session_->ctrB, kind, payload);
}

base::Status Board::sendVideo(std::string_view chunk) {
  std::lock_guard lk(mu_);
  if (!session_ || !session_->streaming) return base::Ok();
  // Video and audio records carry the chunk itself; the kind comes from the type.
  session_->ctrV++;
  return write_(session_->toCli.Seal(proto::kDirVideo, proto::kVideo, session_->ctrV, chunk));
}

base::Status Board::sendAudio(std::string_view chunk) {
  std::lock_guard lk(mu_);
  if (!session_ || !session_->streaming) return base::Ok();
  session_->ctrA++;
  return write_(session_->toCli.Seal(proto::kDirAudio, proto::kAudio, session_->ctrA, chunk));
}

void Board::setMirroring(bool on) {
  {
    std::lock_guard lk(mu_);
    if (mirroring_ == on) return;
    mirroring_ = on;
  }
  sendStatus();
}

void Board::noteVideo() {
  std::lock_guard lk(mu_);
  lastVideo_ = Clock::now();
}

void Board::tick() {
  {
    std::lock_guard lk(mu_);
    if (!session_ || Clock::now() - lastStatus_ < settings_.statusEvery) return;
  }
  sendStatus();
}

void Board::sendStatus() {
  std::lock_guard lk(mu_);
  if (!session_) return;
  lastStatus_ = Clock::now();
  (void)sealControlLocked(proto::kKindStatus, statusLocked().dump());
}

base::Json Board::statusLocked() const {
  auto now = Clock::now();
  auto up = std::chrono::duration_cast<Millis>(now - boot_).count();
  long long vage = 0;
  if (lastVideo_ != Clock::time_point{}) {
    vage = std::max<long long>(1, std::chrono::duration_cast<Millis>(now - lastVideo_).count());
  }
  const base::Json& net = nvs_.net();
  return {
      {"ap", mirroring_ ? "streaming" : "idle"},
      {"fz", 0},
      {"vage", vage},
      {"up", static_cast<uint32_t>(up)},
      {"owner", settings_.ownerApp ? "app" : "cli"},
      {"busy", settings_.ownerApp ? 1 : 0},
      {"net", net.value("mode", "off")},
      {"ip", net.value("ip", "")},
      {"abs", settings_.absPointer ? 1 : 0},
      {"src", info_.src},
      {"w", info_.w},
      {"h", info_.h},
      {"fw", "sim"},
  };
}

void Board::log(const std::string& line) {
  auto up = std::chrono::duration_cast<Millis>(Clock::now() - boot_).count();
  log_ += "[" + std::to_string(up) + "] " + line + "\n";
}

}  // namespace sim::board
