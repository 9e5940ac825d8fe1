#include "tapline/board/conn.h"

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "tapline/board/hearing.h"
#include "tapline/board/wifi.h"
#include "tapline/daemon/log.h"
#include "tapline/proto/commands.h"

namespace tapline::board {

using daemon::logLine;

using base::Error;
using base::Json;

Conn::Conn(std::string id, std::string name, std::string ffmpeg)
    : Board(std::move(id), std::move(name)) {
  video::FrameHooks hooks;
  hooks.id = ID;
  hooks.log = [](const std::string& line) { logLine(line); };
  hooks.mirror = [this] { return mirror(); };
  hooks.wantKeyFrame = [this] { askForKeyFrame(); };
  frames_ = std::make_unique<video::FrameState>(std::move(hooks), std::move(ffmpeg));
}

// The reply comes through the session reader that calls this, so the command is
// sent from a thread of its own.
void Conn::askForKeyFrame() {
  (void)tasks_.start([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    auto ctx = base::Context::background().withTimeout(kKeyFrameAskLimit);
    if (auto r = self->Send(ctx, std::string(proto::cmd::kSnap)); !r.ok())
      logLine(self->ID + ": asking for a key frame: " + r.error().message());
  });
}

video::Mirror Conn::mirror() {
  std::lock_guard lk(mu_);
  video::Mirror m;
  auto ap = status_.find("ap");
  m.streaming = ap != status_.end() && ap->is_string() && *ap == "streaming";
  m.android = androidLocked();
  m.shareUp = share_ != nullptr;
  m.airplayAt = airplayAt_;
  m.lastMove = lastMove_;
  return m;
}

bool Conn::connected() {
  std::lock_guard lk(mu_);
  return sess_ != nullptr;
}

std::string Conn::Via() {
  std::lock_guard lk(mu_);
  return sess_ ? via_ : "";
}

int Conn::Links() {
  std::lock_guard lk(mu_);
  return links_;
}

void Conn::attach(std::shared_ptr<proto::Session> s, const std::string& via,
                  std::shared_ptr<proto::Link> link) {
  std::unique_lock swap(swap_);
  std::shared_ptr<proto::Link> oldWifiLink;
  base::Context quit = base::Context::background().withCancel();
  {
    std::lock_guard lk(mu_);
    if (sess_ && via_ == "wifi") oldWifiLink = sess_->link();
    generation_++;
    quit_.cancel();
    quit_ = quit;
    sess_ = s;
    via_ = via;
    links_++;
    if (via == "ble") {
      if (bleLink_ && bleLink_ != link) (void)bleLink_->Close();
      bleLink_ = link;
    }
  }
  if (oldWifiLink) (void)oldWifiLink->Close();
  frames_->newSession();  // wait for a key frame of the new stream
  // The reader holds the Conn until its session ends or is replaced.
  auto started = tasks_.start([self = shared_from_this(), s, quit] {
    auto end = self->read(s, quit);
    std::lock_guard lk(self->mu_);
    self->readEnds_[static_cast<size_t>(end)]++;
  });
  if (!started.ok()) detach(s, "no reader: " + started.error().message());
}

int Conn::readersEnded(ReadEnd how) {
  std::lock_guard lk(mu_);
  return readEnds_[static_cast<size_t>(how)];
}

base::Status Conn::start(const base::Context& ctx) {
  auto r = Send(ctx.withTimeout(kStreamOnTimeout), std::string(proto::cmd::kStreamOn));
  if (!r.ok()) return r.error();
  // Raw sound goes over Wi-Fi only; the board's answer does not matter here.
  auto h = hearing();
  if (h && h->rawWanted() && Via() == "wifi")
    (void)Send(ctx.withTimeout(kStreamOnTimeout), std::string(proto::cmd::kListenRawOn));
  return base::Ok();
}

Conn::ReadEnd Conn::read(std::shared_ptr<proto::Session> s, base::Context quit) {
  for (;;) {
    auto frame = s->Recv().recv(quit);
    if (quit.done()) {  // replaced by a newer session
      linger(s, std::move(frame));
      return ReadEnd::kReplaced;
    }
    if (!frame) {
      detach(s, proto::kSessionLost);
      abandon(s.get());  // when replaced meanwhile, detach left its commands waiting
      return ReadEnd::kLinkEnded;
    }
    auto d = s->Decode(*frame);
    if (!d.ok()) {
      detach(s, d.error().message());
      abandon(s.get());
      return ReadEnd::kSessionFailed;
    }
    if (!d->ok) continue;
    switch (d->kind) {
      case proto::kKindReply:
        onReply(d->payload);
        break;
      case proto::kKindStatus:
        onStatus(d->payload);
        break;
      case proto::kKindVideo:
        frames_->onVideo(d->payload, d->gap);
        break;
      case proto::kKindAudio:
        if (auto h = hearing()) h->onAudio(d->payload, d->gap);
        break;
      default:
        break;
    }
  }
}

// A replaced session may still owe replies to commands sent on it just before the
// switch (its link usually stays open: BLE under Wi-Fi). They are taken for a
// short while, until a newer switch or a handshake on that link needs it; what is
// still owed then will never come, and its callers are told at once.
void Conn::linger(const std::shared_ptr<proto::Session>& s, std::optional<proto::Bytes> frame) {
  uint64_t generation;
  {
    std::lock_guard lk(mu_);
    generation = generation_;
  }
  auto until = base::Clock::now() + kReplyGrace;
  for (;;) {
    if (frame) {
      auto d = s->Decode(*frame);
      if (!d.ok()) break;
      if (d->ok && d->kind == proto::kKindReply) onReply(d->payload);
    }
    if (!awaitsRepliesOn(s.get(), generation) || base::Clock::now() >= until) break;
    frame = s->Recv().recvFor(std::chrono::milliseconds(50));
    if (!frame && s->Recv().closed()) break;
  }
  abandon(s.get());
}

bool Conn::awaitsRepliesOn(const proto::Session* s, uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation != generation_) return false;
  for (auto& [id, p] : pending_)
    if (p.on == s) return true;
  return false;
}

void Conn::abandon(const proto::Session* s) {
  std::vector<std::shared_ptr<base::Chan<std::string>>> owed;
  {
    std::lock_guard lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.on != s) {
        ++it;
        continue;
      }
      owed.push_back(it->second.reply);
      it = pending_.erase(it);
    }
  }
  for (auto& ch : owed) ch->close();  // each waiting Send: "session lost (reconnect)"
}

void Conn::endLinger() {
  std::lock_guard lk(mu_);
  generation_++;
}

void Conn::setWifi(std::shared_ptr<WifiLink> w) {
  std::lock_guard lk(mu_);
  wifi_ = std::move(w);
}

std::shared_ptr<WifiLink> Conn::wifi() {
  std::lock_guard lk(mu_);
  return wifi_;
}

void Conn::preferLink(const std::string& mode) {
  if (auto w = wifi()) w->prefer(*this, mode);
}

void Conn::setHearing(std::shared_ptr<Hearing> h) {
  std::lock_guard lk(mu_);
  hearing_ = std::move(h);
}

std::shared_ptr<Hearing> Conn::hearing() {
  std::lock_guard lk(mu_);
  return hearing_;
}

void Conn::stopHearing() {
  if (auto h = hearing()) h->stop();
}

std::shared_ptr<proto::Link> Conn::heldBleLink() {
  std::lock_guard lk(mu_);
  return bleLink_;
}

void Conn::forgetBleLink(const std::shared_ptr<proto::Link>& link) {
  {
    std::lock_guard lk(mu_);
    if (bleLink_ == link) bleLink_.reset();
  }
  if (link) (void)link->Close();
}

void Conn::onReply(std::string_view text) {
  auto [idText, reply] = proto::SplitReply(text);
  auto id = base::parseInt(idText);
  if (!id) return;
  std::lock_guard lk(mu_);
  auto it = pending_.find(static_cast<uint64_t>(*id));
  if (it == pending_.end()) return;  // its caller gave up already
  it->second.reply->trySend(std::move(reply));
  pending_.erase(it);
}

void Conn::detach(const std::shared_ptr<proto::Session>& s, const std::string& reason) {
  std::map<uint64_t, Pending> waiting;
  std::shared_ptr<WifiLink> wifi;
  std::shared_ptr<proto::Link> ble;
  {
    std::lock_guard lk(mu_);
    if (!s || s != sess_) return;  // a late report about an old session
    (void)s->Close();
    if (via_ == "ble") {
      bleLink_.reset();
    } else if (wifi_ && bleLink_) {
      wifi = wifi_;
      ble = bleLink_;
    }
    sess_.reset();
    waiting.swap(pending_);
  }
  for (auto& [id, p] : waiting) p.reply->close();
  frames_->endSession();
  if (auto h = hearing()) h->sessionEnded();
  logLine(ID + ": session ended: " + reason);
  if (wifi) {
    // Not on this thread: it may be the reader of the session that just ended.
    auto started =
        tasks_.start([self = shared_from_this(), wifi, ble] { wifi->fallBack(*self, ble); });
    if (!started.ok()) logLine(ID + ": no way back over BLE (" + started.error().message() + ")");
  }
}

void Conn::close() {
  std::shared_ptr<proto::Link> ble;
  std::shared_ptr<proto::Session> s;
  if (auto w = wifi()) w->stop();
  closePhone();
  {
    std::lock_guard lk(mu_);
    ble = std::move(bleLink_);
    bleLink_.reset();
    s = sess_;
  }
  if (s) detach(s, "closed");
  if (ble) (void)ble->Close();
  stopHearing();
  // Everything above ended what the board's threads wait on.
  tasks_.join();
}

// A command that does not fit into one frame of the board link; nothing when it does.
static std::optional<Error> tooLong(const std::string& command, size_t idDigits) {
  size_t room = proto::kMaxCommandText - idDigits - 1;  // 1: the space after the id
  if (command.size() <= room) return std::nullopt;
  auto words = base::split(base::trimSpace(command), " ");
  std::string first = words.empty() || words[0].empty() ? "command" : words[0];
  return Error(first + ": too long for the board (" + std::to_string(command.size()) +
               " bytes; one command takes at most " + std::to_string(room) + ")");
}

base::Result<std::string> Conn::Send(const base::Context& ctx, const std::string& command) {
  auto reply = Ask(ctx, command);
  if (!reply.ok()) return reply.error();
  return readReply(*reply);
}

base::Result<std::string> Conn::Ask(const base::Context& ctx, const std::string& command) {
  // A request its client has given up on (it hung up) sends nothing more: a long
  // text stops between its chunks instead of being typed in full.
  if (auto e = ctx.err(); e && e->is(base::ErrorKind::kCanceled)) return *e;
  auto reply = std::make_shared<base::Chan<std::string>>(1);
  uint64_t id;
  std::shared_ptr<proto::Session> seen;
  {
    std::lock_guard lk(mu_);
    if (!sess_) return proto::SessionLost();
    // Refused here, the session lives on: a frame the carrier refuses ends it.
    if (auto e = tooLong(command, std::to_string(nextID_ + 1).size())) return *e;
    id = ++nextID_;
    pending_[id] = Pending{reply, sess_.get()};
    seen = sess_;
  }
  {
    std::shared_lock swap(swap_);
    std::shared_ptr<proto::Session> s;
    {
      std::lock_guard lk(mu_);
      s = sess_ ? sess_ : seen;
      // The reply is owed by the session the command goes out on.
      if (auto it = pending_.find(id); it != pending_.end()) it->second.on = s.get();
    }
    if (auto st = s->Send(proto::CommandText(id, command)); !st.ok()) {
      {
        // The session may have been replaced already, and then detach leaves
        // the entry alone.
        std::lock_guard lk(mu_);
        pending_.erase(id);
      }
      swap.unlock();
      detach(s, st.error().message());
      return st.error();
    }
  }
  auto got = reply->recv(ctx);
  if (!got) {
    if (ctx.done()) {
      std::lock_guard lk(mu_);
      pending_.erase(id);
      auto words = base::split(base::trimSpace(command), " ");
      std::string first = words.empty() || words[0].empty() ? "command" : words[0];
      return Error(first + ": no reply from the board", base::ErrorKind::kNoReply);
    }
    return proto::SessionLost();
  }
  return *got;
}

base::Result<std::string> Conn::readReply(const std::string& r) {
  auto reply = proto::ParseReply(r);
  switch (reply.kind) {
    case proto::Reply::kOk:
      return std::move(reply.text);
    case proto::Reply::kBusy:
      appBusy();
      return Error(std::move(reply.text), base::ErrorKind::kAppBusy);
    case proto::Reply::kBoardBusy:
      return Error(std::move(reply.text), base::ErrorKind::kBoardBusy);
    case proto::Reply::kUnknown:
      return Error(std::move(reply.text), base::ErrorKind::kUnknownCommand);
    case proto::Reply::kErr:
      break;
  }
  return Error(std::move(reply.text), base::ErrorKind::kBoardError);
}

base::Status Conn::sendPaced(const base::Context& parent, const std::string& command) {
  base::Context ctx = parent.withTimeout(kPacedCallLimit);
  base::Result<std::string> r = std::string();
  if (base::startsWith(command, "key ") || base::startsWith(command, "type ")) {
    std::lock_guard key(keyMu_);
    auto wait = lastKey_ + kKeyGap - base::Clock::now();
    if (wait.count() > 0 && !ctx.sleep(wait)) return *ctx.err();
    r = Send(ctx, command);
    lastKey_ = base::Clock::now();
  } else {
    r = Send(ctx, command);
  }
  if (!r.ok()) return r.error();
  if (base::startsWith(command, "move ") || command == "home") {
    std::lock_guard lk(mu_);
    lastMove_ = std::chrono::system_clock::now();
  }
  return base::Ok();
}

void Conn::appBusy() {
  if (onApp) onApp();
}

void Conn::onStatus(std::string_view text) {
  auto j = base::parseJson(text);
  if (!j || !j->is_object()) return;
  bool busy = false;
  std::optional<uint32_t> up;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, value] : j->items()) {
      auto it = status_.find(key);
      if (it != status_.end() && it->is_object() && value.is_object()) {
        for (auto& [k, v] : value.items()) (*it)[k] = v;
      } else {
        status_[key] = value;
      }
    }
    statusAt_ = base::Clock::now();
    airplayAt_ = {};
    if (auto v = j->find("vage"); v != j->end() && v->is_number() && v->get<double>() > 0)
      airplayAt_ = std::chrono::system_clock::now() -
                   std::chrono::milliseconds(static_cast<long long>(v->get<double>()));
    auto owner = j->find("owner");
    auto b = j->find("busy");
    busy = (owner != j->end() && owner->is_string() && *owner == "app") ||
           (b != j->end() && b->is_number() && b->get<double>() == 1);
    if (auto u = j->find("up"); u != j->end() && u->is_number())
      up = static_cast<uint32_t>(static_cast<uint64_t>(u->get<double>()));
  }
  if (up) frames_->learnClock(*up);
  if (auto m = mirror(); m.streaming && !m.android) frames_->prepareDecoder();
  if (busy) appBusy();
}

std::chrono::system_clock::time_point Conn::lastAction() {
  std::lock_guard lk(mu_);
  return lastAction_;
}

std::chrono::system_clock::time_point Conn::lastShot() {
  std::lock_guard lk(mu_);
  return lastShot_;
}

void Conn::noteAction() {
  std::lock_guard lk(mu_);
  lastAction_ = std::chrono::system_clock::now();
}

void Conn::noteShot() {
  std::lock_guard lk(mu_);
  lastShot_ = std::chrono::system_clock::now();
}

std::pair<Json, long long> Conn::Status() {
  std::lock_guard lk(mu_);
  long long age = -1;
  if (statusAt_ != base::Clock::time_point{})
    age = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - statusAt_)
              .count();
  return {status_, age};  // a deep copy, which is at least one level deep
}

}  // namespace tapline::board
