// The Android phone's screen share: finding the offer among the lines the phone
// app left with the board, dialling it, reading frames into the frame state and
// keeping the share alive.

#include "tapline/board/phone.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "base/strings.h"
#include "tapline/board/conn.h"
#include "tapline/daemon/log.h"
#include "tapline/proto/commands.h"
#include "tapline/video/image.h"

namespace tapline::board {

using daemon::logLine;

using base::Error;

// Cancelling closed wakes keepPhoneAlive from its sleep, and the shutdown makes a read blocked in
// readPhone return. The descriptor is only shut down, not closed, so its number can't be reused
// while another thread is still using it.
void PhoneLink::close() {
  closed.cancel();
  if (nc && nc->fd() >= 0) ::shutdown(nc->fd(), SHUT_RDWR);
}

// Maps a phone timestamp to this computer's clock. The offset keeps the smallest difference seen,
// which belongs to the message that was delayed least. Example: now 10000 and phone 4000 give
// offset 6000; then now 10500 and phone 4400 give 6100, so 6000 stays and the result is 10400,
// showing 100 ms of extra delay. The result is never later than now.
video::SysTime localTime(std::optional<int64_t>& offset, int64_t phoneMs, video::SysTime now) {
  int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Saturating: a wild phone clock must not overflow into a time that looks sane.
  int64_t candidate;
  // Subtracting a positive value can only overflow downwards and a negative one only upwards, so
  // the sign of phoneMs picks the limit.
  if (__builtin_sub_overflow(nowMs, phoneMs, &candidate))
    candidate = phoneMs > 0 ? INT64_MIN : INT64_MAX;
  if (!offset || candidate < *offset) offset = candidate;
  int64_t at;
  if (__builtin_add_overflow(*offset, phoneMs, &at)) at = nowMs;
  if (at > nowMs) return now;
  return video::SysTime(std::chrono::milliseconds(at));
}

std::string phoneHello(const std::string& version) {
  return base::Json{{"cli", "tapline " + version}}.dump();
}

namespace {

// Splits the duration for timeval: 1500 ms becomes 1 s and 500000 µs. Zero means no timeout to the
// socket, so the call then blocks without limit.
void setTimeout(int fd, int option, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& addr) {
  // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:80" gives
  // "::1" and "80".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::make_pair(host, addr.substr(colon + 1));
}

// Connects without blocking so that the context can end the wait. On success the caller owns the
// descriptor, which is back in blocking mode as the socket timeouts need; on each error path hold
// closes it.
base::Result<int> connectOne(const base::Context& ctx, const addrinfo* ai) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Error(base::errnoText(errno));
  base::UniqueFd hold(fd);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error(base::errnoText(errno));
    // Short slices, so that a cancelled or expired context ends the dial promptly.
    for (;;) {
      if (auto err = ctx.err()) return Error("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, 20);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return Error(base::errnoText(errno));
    }
    // A finished poll only says that the attempt is over; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return Error(base::errnoText(soErr));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return hold.release();
}

}  // namespace

void setReadDeadline(int fd, std::chrono::milliseconds d) {
  setTimeout(fd, SO_RCVTIMEO, d);
}

void setWriteDeadline(int fd, std::chrono::milliseconds d) {
  setTimeout(fd, SO_SNDTIMEO, d);
}

// Tries the resolved addresses in order and returns the first that connects. If none does, the
// error of the last one tried is returned, prefixed with the address dialled.
base::Result<std::shared_ptr<proto::FdStream>> dialTcp(const base::Context& ctx,
                                                       const std::string& addr) {
  std::string where = "dial tcp " + addr;
  auto hp = splitHostPort(addr);
  if (!hp) return Error(where + ": missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &list);
  if (gai != 0) return Error(where + ": " + gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(list, freeaddrinfo);
  Error last("no address");
  for (auto* ai = list; ai; ai = ai->ai_next) {
    auto fd = connectOne(ctx, ai);
    if (fd.ok()) return std::make_shared<proto::FdStream>(*fd);
    last = fd.error();
    // A cancelled or expired context would fail the remaining addresses too.
    if (ctx.done()) break;
  }
  return last.wrap(where);
}

bool Conn::phoneUp() {
  std::lock_guard lk(mu_);
  return share_ != nullptr;
}

std::string Conn::shareMode() {
  std::lock_guard lk(mu_);
  return shareMode_;
}

std::string Conn::shareWhy() {
  std::lock_guard lk(mu_);
  return shareWhy_;
}

// Brings the share up if it isn't already. The lines come from the board through Send, FindOffer
// picks the offer out of them, and its addresses are dialled in turn. shareDial_ is held
// throughout, so a second caller waits and then finds the share up instead of dialling again.
base::Status Conn::phoneScreen(const base::Context& ctx) {
  std::lock_guard dial(shareDial_);
  if (phoneUp()) return base::Ok();
  auto heard = Send(ctx, std::string(proto::cmd::kHeard));
  if (!heard.ok()) return heard.error();
  // This is the reason the phone gave when the last share ended. It takes precedence over a dial
  // error below, since an offer may still be listed after the app has stopped sharing.
  std::string why = shareWhy();
  Error shareErr(kNotSharing);
  if (!why.empty()) shareErr = Error(std::string(kNotSharing) + " (the app said: " + why + ")");
  auto offer = proto::FindOffer(*heard);
  if (!offer) return shareErr;
  Error last("no address");
  for (const auto& addr : offer->addrs) {
    auto st = dialPhone(ctx, addr, offer->key);
    if (st.ok()) return base::Ok();
    last = st.error();
    if (ctx.done()) break;
  }
  if (!why.empty()) return shareErr;
  return Error("can't reach the Android phone's screen share (" + last.message() +
               "): is this computer on the phone's Wi-Fi?");
}

// Dials one address, runs the handshake and installs the link as the current share. Nothing in the
// Conn's share_ changes until the phone's first message has been accepted.
base::Status Conn::dialPhone(const base::Context& ctx, const std::string& addr,
                             const proto::Fixed<16>& key) {
  auto nc = dialTcp(ctx.withTimeout(kPhoneDialLimit), addr);
  if (!nc.ok()) return nc.error();
  int fd = (*nc)->fd();
  // This deadline stays for the life of the link: it is what ends readPhone when the phone goes
  // silent.
  setReadDeadline(fd, kPhoneSilence);
  setWriteDeadline(fd, kPhoneSilence);
  std::shared_ptr<proto::ByteStream> rw = *nc;
  auto sess = proto::ScreenHello(rw, key, phoneHello(Version));
  if (!sess.ok()) return sess.error();  // the stream closes with its last owner
  // The write limit applied to the handshake only; zero lifts it.
  setWriteDeadline(fd, std::chrono::milliseconds(0));
  // The phone must send a valid first message within the silence limit.
  auto link = std::make_shared<PhoneLink>();
  link->nc = *nc;
  link->sess = *sess;
  link->addr = addr;
  auto first = link->sess->Recv();
  if (!first.ok()) return first.error();
  TRY_STATUS(onPhone(*link, *first));
  std::shared_ptr<PhoneLink> old;
  {
    std::lock_guard lk(mu_);
    // The old link is taken out under the lock but closed after it. Its reader then finds that
    // share_ is another link and leaves the new share and its reason alone.
    old = std::move(share_);
    share_ = link;
    shareWhy_.clear();
  }
  if (old) old->close();
  // Both tasks hold the Conn and the link, so neither goes away under them. Without a reader the
  // share is useless and is taken down again.
  auto reading = tasks_.start([self = shared_from_this(), link] { self->readPhone(link); });
  if (!reading.ok()) {
    closePhone();
    return reading.error();
  }
  (void)tasks_.start([self = shared_from_this(), link] { self->keepPhoneAlive(link); });
  logLine(ID + ": Android screen share connected (" + addr + ")");
  return base::Ok();
}

// Handles one message, both the first in dialPhone and the later ones in readPhone. An error ends
// the share, so messages that can be ignored, such as short or malformed settings, return Ok.
base::Status Conn::onPhone(PhoneLink& link, const proto::ScreenMessage& m) {
  switch (m.kind) {
    case kPhoneFrame: {
      auto f = proto::ParseFrame(m.payload);
      if (!f) return Error(kBadPhoneFrame);
      auto img = video::decodeJpeg(f->image);
      if (!img.ok()) return img.error().wrap("frame from the phone");
      auto captured = localTime(link.offset, f->captureMs, video::SysClock::now());
      // The mask keeps the rotation within 0 to 3, whatever the phone sends.
      link.rot = f->rotation & 3;
      frames_->setFrame(std::make_shared<const video::Image>(std::move(*img)), captured);
      return base::Ok();
    }
    case kPhoneUnchanged: {
      if (m.payload.size() < 8) return base::Ok();
      uint64_t t = 0;
      // The time is eight bytes, lowest first, so the loop runs from the last byte down: 2C 01
      // followed by six zeros gives 0x012C, or 300.
      for (int i = 7; i >= 0; i--) t = t << 8 | static_cast<uint8_t>(m.payload[i]);
      // No new picture comes with this message; only the time is passed on to the frame state.
      frames_->tick(localTime(link.offset, static_cast<int64_t>(t), video::SysClock::now()));
      return base::Ok();
    }
    case kPhoneSettings: {
      auto j = base::parseJson(m.payload);
      if (!j || !j->is_object()) return base::Ok();
      auto p = j->find("pointer");
      // A missing, empty or non-string value leaves the mode as it was.
      if (p != j->end() && p->is_string() && !p->get<std::string>().empty()) {
        std::lock_guard lk(mu_);
        shareMode_ = p->get<std::string>();
      }
      return base::Ok();
    }
    case kPhoneEnded:
      // Kept on the link so that readPhone can store it as the reason, apart from ordinary read
      // errors, which leave the reason empty.
      link.ended = m.payload;
      return Error(m.payload);
    default:
      return base::Ok();  // kinds of newer apps
  }
}

// Runs until a read fails or onPhone returns an error, then takes the share down.
void Conn::readPhone(std::shared_ptr<PhoneLink> link) {
  base::Error why;
  for (;;) {
    auto m = link->sess->Recv();  // the socket's read deadline bounds each wait
    if (!m.ok()) {
      why = m.error();
      break;
    }
    if (auto st = onPhone(*link, *m); !st.ok()) {
      why = st.error();
      break;
    }
  }
  link->close();
  bool current = false;
  {
    std::lock_guard lk(mu_);
    // If closePhone or a newer dial has replaced the link already, share_ is theirs: this reader
    // must neither clear it nor overwrite the reason, and it logs nothing.
    if (share_ == link) {
      share_.reset();
      shareWhy_ = link->ended.value_or("");
      current = true;
    }
  }
  if (current) logLine(ID + ": Android screen share ended: " + why.message());
}

// Sends a ping after each interval. It ends when the link's closed is cancelled, when another link
// has become current, or when a ping can't be sent.
void Conn::keepPhoneAlive(std::shared_ptr<PhoneLink> link) {
  for (;;) {
    if (!link->closed.sleep(kPhoneKeepAlive)) return;
    {
      std::lock_guard lk(mu_);
      if (share_ != link) return;
    }
    if (!link->sess->Send(kPhonePing, "").ok()) {
      link->close();  // the reader ends the share
      return;
    }
  }
}

// The link leaves share_ before it is closed, so the reader it wakes sees that it is no longer
// current and doesn't record or log an ending.
void Conn::closePhone() {
  std::shared_ptr<PhoneLink> link;
  {
    std::lock_guard lk(mu_);
    link = std::move(share_);
    share_.reset();
  }
  if (link) link->close();
}

// Having a share is not enough: this also needs a frame, either one already held or one that
// arrives within kPhoneFirstFrame.
base::Status Conn::phoneState(const base::Context& ctx) {
  if (auto st = phoneScreen(ctx); !st.ok()) {
    if (st.error().is(base::ErrorKind::kAppBusy)) return Error(kPhoneAppBusy);
    return st;
  }
  if (frames_->Frame() || frames_->Fresh(ctx, video::SysTime{}, kPhoneFirstFrame))
    return base::Ok();
  // A request that was cancelled while waiting reports that, not a missing frame.
  if (ctx.done()) return ctx.err().value_or(Error(base::kCanceled));
  return Error(kNoPhoneFrame);
}

}  // namespace tapline::board
