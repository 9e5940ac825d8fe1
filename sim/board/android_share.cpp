/*
 * Shares a simulated phone's screen over loopback TCP, with one computer at a time. The accept
 * thread takes a connection, proves the offered key in a handshake, then sends JPEG pictures or
 * short ticks until an end is asked for, the computer goes away or the object is destroyed.
 * Commands arrive on other threads and reach the running share through fields guarded by mu_, with
 * cv_ to wake it, and through an atomic rotation. The phone class feeds the share from its drawn
 * phone and answers simulator commands for both.
 */
#include "android_share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/proto/crypto.h"
#include "tapline/proto/frames.h"
#include "words.h"

namespace sim::board {

namespace video = tapline::video;
using namespace std::chrono_literals;

namespace {

// How often the app looks at the screen, and the longest silence it allows itself
// when nothing changed (the computer gives up after 5 s).
constexpr auto kLookEvery = 60ms;
constexpr auto kTickEvery = 500ms;
// Used as the socket's send and receive timeouts, so it limits a single blocking call, not the
// handshake as a whole.
constexpr auto kHandshakeLimit = 5s;

// Wall-clock time, since it is sent to the computer; intervals in stream() use the steady clock
// instead.
long long unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Eight bytes, lowest first: 258 (0x0102) becomes 02 01 and six zero bytes. The cast to unsigned
// keeps the shifts plain for negative values.
void putI64(std::string& out, long long v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(u >> (8 * i) & 0xff));
}

// Remembers the last record written, so that a fault can send it a second time.
class RecordingStream : public proto::ByteStream {
 public:
  explicit RecordingStream(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return fd_.Read(buf, n); }
  base::Status Write(std::string_view data) override {
    {
      std::lock_guard lk(mu_);
      last_ = std::string(data);
      writes_++;
    }
    return fd_.Write(data);
  }
  // Writes straight to fd_, so a repeat neither raises writes_ nor replaces last_. The copy lets
  // the write run without holding mu_.
  base::Status replay() {
    std::string again;
    {
      std::lock_guard lk(mu_);
      again = last_;
    }
    return fd_.Write(again);
  }
  int writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  proto::FdStream fd_;
  std::mutex mu_;
  std::string last_;  // guarded by mu_
  int writes_ = 0;    // guarded by mu_
};

// A null on either side counts as different, which is how the first picture of a share gets sent.
// Pixels are compared by content, not by pointer.
bool samePicture(const video::ImagePtr& a, const video::ImagePtr& b) {
  return a && b && a->width == b->width && a->height == b->height && a->pix == b->pix;
}

}  // namespace

// Maps a point of the unrotated w by h picture to where it appears after the rotation, in quarter
// turns. With w=100 and h=200, point (10, 20) goes to (20, 89) for 1, (89, 179) for 2 and (179,
// 10) for 3.
std::pair<long long, long long> shownPoint(long long nx, long long ny, int w, int h, int rotation) {
  switch (rotation & 3) {
    case 1:
      return {ny, w - 1 - nx};
    case 2:
      return {w - 1 - nx, h - 1 - ny};
    case 3:
      return {h - 1 - ny, nx};
    default:
      return {nx, ny};
  }
}

video::Image turned(const video::Image& natural, int rotation) {
  int r = rotation & 3;
  if (r == 0) return natural;
  int w = natural.width, h = natural.height;
  bool sideways = r == 1 || r == 3;
  // Odd quarter turns swap the sides: 100x200 becomes 200x100. Each source pixel then lands on its
  // own place, so the result is completely filled.
  video::Image out(sideways ? h : w, sideways ? w : h);
  for (int ny = 0; ny < h; ny++) {
    for (int nx = 0; nx < w; nx++) {
      auto [sx, sy] = shownPoint(nx, ny, w, h, r);
      std::memcpy(out.at(static_cast<int>(sx), static_cast<int>(sy)), natural.at(nx, ny), 4);
    }
  }
  return out;
}

AndroidShare::AndroidShare(ShareSettings s, Render render)
    : settings_(std::move(s)), render_(std::move(render)), rotation_(settings_.rotation & 3) {
  key_ = *proto::randomFixed<16>();
  // A second key that handshake() does not accept; offerLine() shows it when settings_.oldOffer is
  // set.
  staleKey_ = *proto::randomFixed<16>();
}

AndroidShare::~AndroidShare() {
  // Set first, so that the threads woken below see it. The shutdowns release a blocked read or
  // accept, and listenFd_ is closed only after the join because the acceptor uses it until then.
  stopping_ = true;
  {
    std::lock_guard lk(mu_);
    if (liveFd_ >= 0) ::shutdown(liveFd_, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

base::Status AndroidShare::start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error("share: socket: " + base::errnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(settings_.port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved because close may change errno.
    int e = errno;
    ::close(fd);
    return base::Error("share: listen: " + base::errnoText(e));
  }
  listenFd_ = fd;
  // With port 0 the system chooses one, and getsockname has put it into a. Both fields are set
  // before the thread that uses listenFd_ starts.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return base::Ok();
}

std::string AndroidShare::offerLine() {
  std::lock_guard lk(mu_);
  // No offer while a share is live, since a second computer would not be served until the first
  // has left.
  if (!sharing_ || port_ == 0 || liveFd_ >= 0) return "";
  const auto& key = settings_.oldOffer ? staleKey_ : key_;
  return std::string(proto::kOfferPrefix) + "127.0.0.1:" + std::to_string(port_) + " " +
         proto::hexOf(key);
}

video::ImagePtr AndroidShare::shown() const {
  auto natural = render_();
  if (!natural) return nullptr;
  return std::make_shared<const video::Image>(turned(*natural, rotation_.load()));
}

std::string AndroidShare::command(std::string_view args) {
  std::string trimmed = base::trimSpace(args);
  auto [word, rest] = cut(trimmed);
  std::lock_guard lk(mu_);
  if (word == "end") {
    endNow_ = rest.empty() ? settings_.endReason : std::string(rest);
    // With no live share nobody else would act on the request, so sharing stops here. Otherwise
    // stream() sends the reason first and then clears sharing_ itself.
    if (liveFd_ < 0) sharing_ = false;
    cv_.notify_all();
    return "ok";
  }
  if (word == "start" && rest.empty()) {
    sharing_ = true;
    // Drops a reason left by an "end" given between shares, which would end the next share at
    // once.
    endNow_.clear();
    return "ok";
  }
  if (word == "rotate") {
    auto n = numbers(rest);
    if (n.size() != 1 || n[0] < 0 || n[0] > 3) return "err sim share rotate: 0 to 3";
    // Nothing is woken: stream() compares the rotation at its next look and sends a new picture.
    rotation_ = static_cast<int>(n[0]);
    return "ok";
  }
  if (word == "state" && rest.empty()) {
    base::Json j{{"sharing", sharing_},          {"live", liveFd_ >= 0}, {"port", port_},
                 {"rotation", rotation_.load()}, {"frames", frames_},    {"shares", shares_}};
    return "ok " + j.dump();
  }
  return "err usage: sim share end [REASON] | start | rotate N | state";
}

void AndroidShare::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern one attempt only. Other errors, such as the one after the destructor's
      // shutdown, end the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    serve(fd);  // one computer at a time, as the app does
  }
}

void AndroidShare::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{static_cast<time_t>(kHandshakeLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto rw = std::make_shared<RecordingStream>(fd);  // closes fd
  std::shared_ptr<proto::ScreenSession> sess;
  if (stopping_ || !handshake(rw, &sess)) return;
  {
    std::lock_guard lk(mu_);
    liveFd_ = fd;
    frames_ = 0;
    shares_++;
    // The running session was already made with the old key, so replacing it affects later
    // handshakes only.
    key_ = *proto::randomFixed<16>();  // the offer was for this share only
  }
  stream(rw, sess, fd);
  std::lock_guard lk(mu_);
  // Cleared under the lock before rw goes out of scope, so the destructor cannot shut down a
  // descriptor number that has been closed and reused.
  liveFd_ = -1;
}

bool AndroidShare::handshake(const std::shared_ptr<proto::ByteStream>& rw,
                             std::shared_ptr<proto::ScreenSession>* out) {
  auto first = proto::readFrame(*rw);
  // 17 bytes are the type byte and a 16-byte nonce.
  if (!first.ok() || first->size() != 17 ||
      static_cast<uint8_t>((*first)[0]) != proto::kScreenHello)
    return false;
  auto cliNonce = proto::fixedFrom<16>(std::string_view(*first).substr(1));
  auto phoneNonce = proto::randomFixed<16>();
  proto::Fixed<16> key;
  {
    std::lock_guard lk(mu_);
    key = key_;
  }
  if (!cliNonce || !phoneNonce.ok()) return false;
  std::string welcome(1, static_cast<char>(proto::kScreenWelcome));
  welcome.append(proto::view(*phoneNonce));
  welcome.append(proto::view(proto::ScreenWelcomeMAC(key, *cliNonce, *phoneNonce)));
  if (!proto::WriteRecord(*rw, welcome).ok()) return false;
  auto sess = proto::newScreenSession(rw, key, *cliNonce, *phoneNonce, true);
  if (!sess.ok()) return false;
  // A computer with another key cannot seal its hello for us.
  auto hello = (*sess)->Recv();
  if (!hello.ok() || hello->kind != 'h') return false;
  *out = *sess;
  return true;
}

void AndroidShare::stream(const std::shared_ptr<proto::ByteStream>& rw,
                          const std::shared_ptr<proto::ScreenSession>& sess, int fd) {
  auto recorder = std::static_pointer_cast<RecordingStream>(rw);
  // The computer's keep-alives: read (and checked) so that a vanished computer
  // ends the share.
  std::atomic<bool> gone{false};
  // A zero timeout means no limit, so the reader may wait between keep-alives. The send timeout
  // stays in force.
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  std::thread reader([&] {
    while (sess->Recv().ok()) {
    }
    gone = true;
    // Taking mu_ after setting gone keeps the wakeup from falling between the sender's check and
    // its wait.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  auto send = [&](uint8_t kind, std::string_view payload) {
    bool ok = sess->Send(kind, payload).ok();
    // The count runs from the start of the connection, so it includes the welcome: with
    // replayAfter 3 the repeat comes when writes() is 4.
    if (ok && settings_.replayAfter > 0 && recorder->writes() == settings_.replayAfter + 1)
      ok = recorder->replay().ok();
    return ok;
  };
  bool ok = true;
  if (!settings_.pointer.empty()) ok = send('s', base::Json{{"pointer", settings_.pointer}}.dump());
  video::ImagePtr last;
  int lastRotation = -1;
  auto lastSent = std::chrono::steady_clock::now();
  while (ok && !stopping_ && !gone) {
    std::string endWhy;
    {
      std::unique_lock lk(mu_);
      if (endNow_.empty()) cv_.wait_for(lk, kLookEvery, [&] { return !endNow_.empty() || gone; });
      endWhy = endNow_;
      // A reason given by command wins over the automatic end after endAfter pictures.
      if (settings_.endAfter > 0 && frames_ >= settings_.endAfter && endWhy.empty())
        endWhy = settings_.endReason;
    }
    if (!endWhy.empty()) {
      (void)send('e', endWhy);
      std::lock_guard lk(mu_);
      sharing_ = false;
      endNow_.clear();
      break;
    }
    // Taken before rendering, so the picture's age as the computer sees it includes drawing and
    // encoding. clockAhead shifts it as a phone with a wrong clock would.
    long long capturedAt = unixMs() + settings_.clockAhead;
    int r = rotation_.load();
    auto natural = render_();
    if (!natural) continue;
    // Compares the unrotated picture, so turning and encoding are paid for only when something
    // changed.
    if (!samePicture(natural, last) || r != lastRotation) {
      std::string payload;
      // Payload of a picture: 8 bytes of time, 1 byte of rotation, then the JPEG.
      putI64(payload, capturedAt);
      payload.push_back(static_cast<char>(r));
      auto jpeg = video::encodeJpeg(turned(*natural, r), settings_.quality);
      if (!jpeg.ok()) break;
      payload += *jpeg;
      ok = send('v', payload);
      last = natural;
      lastRotation = r;
      lastSent = std::chrono::steady_clock::now();
      std::lock_guard lk(mu_);
      frames_++;
    } else if (std::chrono::steady_clock::now() - lastSent >= kTickEvery) {
      // A tick carries the time alone. With looks about 60 ms apart, it goes out at the first one
      // past 500 ms, around 540 ms after the last send.
      std::string payload;
      putI64(payload, capturedAt);
      ok = send('n', payload);
      lastSent = std::chrono::steady_clock::now();
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The reader uses this function's locals by reference, so it must end before they do; the
  // shutdown above makes its Recv fail.
  reader.join();
}

// The drawn phone's own video chunks are dropped; the share asks the same phone for pictures
// instead, so commands to drawn_ show up in what is shared.
AndroidPhone::AndroidPhone(sim::PhoneOptions opts, ShareSettings share)
    : drawn_(
          std::move(opts), [](std::string) {}, ScreenSettings{false, false, false}),
      share_(std::move(share), [this] { return drawn_.phone().render(); }) {}

base::Json AndroidPhone::screenStatus() const {
  auto j = drawn_.screenStatus();
  j.erase("vage");
  return j;
}

std::string AndroidPhone::simCommand(std::string_view args) {
  std::string trimmed = base::trimSpace(args);
  auto [word, rest] = cut(trimmed);
  if (word == "share") return share_.command(rest);
  if (word == "png" && !rest.empty()) {
    // Saves the picture as the computer sees it, rotation included.
    auto img = share_.shown();
    if (!img) return "err sim png: nothing drawn";
    auto png = video::encodePng(*img);
    if (!png.ok()) return "err sim png: " + png.error().message();
    auto st = base::writeFileAtomic(std::string(rest), *png, 0644);
    return st.ok() ? "ok" : "err sim png: " + st.error().message();
  }
  std::string reply = drawn_.simCommand(args);
  // These two replies gain the rotated positions; other replies pass through unchanged.
  if ((word == "state" || word == "events") && rest.empty()) return withShownEvents(reply);
  return reply;
}

std::string AndroidPhone::withShownEvents(const std::string& reply) {
  if (!base::startsWith(reply, "ok ")) return reply;
  auto j = base::parseJson(std::string_view(reply).substr(3));
  if (!j || !j->is_object()) return reply;
  int w = j->value("w", 0), h = j->value("h", 0), r = share_.rotation();
  for (auto& e : (*j)["events"]) {
    // Uses the present rotation for each event. On a 1170x2532 screen with rotation 1, (100, 200)
    // gets sx 200 and sy 1069; a missing coordinate counts as 0.
    auto [sx, sy] = shownPoint(e.value("x", 0LL), e.value("y", 0LL), w, h, r);
    e["sx"] = sx;
    e["sy"] = sy;
  }
  (*j)["rotation"] = r;
  return "ok " + j->dump();
}

}  // namespace sim::board
