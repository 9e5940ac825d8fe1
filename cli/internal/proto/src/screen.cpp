/*
 * Reaches a phone that shares its screen: finds the offer text, carries length-prefixed records
 * over a file descriptor, proves both ends hold the offer's key, then exchanges sealed messages.
 * Data goes up from FdStream through ReadRecord and readFrame to ScreenSession::Recv, and down
 * from Send through WriteRecord. ScreenHello runs the plaintext handshake and hands out a session
 * only after the phone's proof matches. Each session counts sent and received records separately,
 * and a single missing record ends the exchange with an error.
 */
#include "tapline/proto/screen.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "tapline/proto/frames.h"

namespace tapline::proto {

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> FdStream::Read(char* buf, size_t n) {
  // Loops only to retry a read that a signal interrupted. A result of 0 means end of stream and is
  // returned as success; readFull turns it into an error.
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Error("read: " + base::errnoText(errno));
  }
}

base::Status FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    // send() on sockets so a vanished peer is an error, not SIGPIPE.
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    // A descriptor that is no socket, such as a pipe, makes send() fail with ENOTSOCK; the same
    // bytes then go through write(), whose errno the checks below judge.
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::Error("write: " + base::errnoText(errno));
    }
    // The kernel may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(put));
  }
  return base::Ok();
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Splits on runs of whitespace, so leading, trailing or doubled blanks give no empty fields. The
// results are views into s, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// One Read may return fewer bytes than asked, so this loops until n have arrived. The stream
// ending first is an error, even between two records.
base::Status readFull(ByteStream& s, char* buf, size_t n) {
  while (n > 0) {
    TRY(size_t got, s.Read(buf, n));
    if (got == 0) return base::Error("screen link closed");
    buf += got;
    n -= got;
  }
  return base::Ok();
}

}  // namespace

// After the prefix come exactly two fields, comma-separated addresses and a key of 32 hex digits
// (16 bytes). Any flaw rejects the whole line.
std::optional<Offer> ParseOffer(std::string_view line) {
  if (!base::startsWith(line, kOfferPrefix)) return std::nullopt;
  auto f = fields(line.substr(kOfferPrefix.size()));
  if (f.size() != 2 || f[1].size() != 32) return std::nullopt;
  auto key = fixedFromHex<16>(f[1]);
  if (!key) return std::nullopt;
  Offer o;
  o.key = *key;
  for (auto& a : base::split(f[0], ",")) {
    // "a,,b" rejects the offer instead of giving a shorter address list.
    if (a.empty()) return std::nullopt;
    o.addrs.push_back(a);
  }
  if (o.addrs.empty()) return std::nullopt;
  return o;
}

// Expects an object whose "lines" array holds objects with a string "t". Entries of another shape
// are skipped, and the first line that parses wins.
std::optional<Offer> FindOffer(std::string_view json) {
  auto doc = base::parseJson(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto lines = doc->find("lines");
  if (lines == doc->end() || !lines->is_array()) return std::nullopt;
  for (const auto& line : *lines) {
    if (!line.is_object()) continue;
    auto t = line.find("t");
    if (t == line.end() || !t->is_string()) continue;
    if (auto o = ParseOffer(t->get<std::string>())) return o;
  }
  return std::nullopt;
}

base::Status WriteRecord(ByteStream& s, std::string_view payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  // The length goes first, little-endian: "abc" is sent as 03 00 00 00 and then its three bytes.
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return s.Write(out);
}

base::Result<Bytes> ReadRecord(ByteStream& s) {
  char head[4];
  TRY_STATUS(readFull(s, head, 4));
  uint32_t n = getU32(std::string_view(head, 4), 0);
  // Checked before any body memory is reserved; a length equal to the limit still passes.
  if (n > kMaxScreenRecord) return base::Error("screen record of " + std::to_string(n) + " bytes");
  // Grow with what actually arrives: a peer that announces 32 MiB and sends nothing
  // costs no more than a small buffer.
  constexpr size_t kStep = 1 << 20;
  Bytes body;
  while (body.size() < n) {
    size_t at = body.size();
    // A record of 2.5 MiB grows to 1, 2 and then 2.5 MiB, each step filled before the next.
    // Resizing may move the buffer, so data() is taken again every time.
    body.resize(at + std::min<size_t>(kStep, n - at));
    TRY_STATUS(readFull(s, body.data() + at, body.size() - at));
  }
  return body;
}

// Skips empty records, which lets callers read the type byte without a length check.
base::Result<Bytes> readFrame(ByteStream& s) {
  for (;;) {
    TRY(Bytes r, ReadRecord(s));
    if (!r.empty()) return r;
  }
}

base::Result<std::shared_ptr<ScreenSession>> newScreenSession(const std::shared_ptr<ByteStream>& rw,
                                                              const Fixed<16>& key,
                                                              const Nonce16& cliNonce,
                                                              const Nonce16& phoneNonce,
                                                              bool phoneSide) {
  TRY(DirectionKeys keys, ScreenKeys(key, cliNonce, phoneNonce));
  TRY(AEAD fromCli, NewAEAD(keys.fromCli));
  TRY(AEAD toCli, NewAEAD(keys.toCli));
  // Both ends derive the same two keys, so the phone side swaps keys and direction bytes: what one
  // end seals with, the other opens with.
  if (phoneSide) {
    return std::make_shared<ScreenSession>(rw, std::move(toCli), std::move(fromCli), kDirPhone,
                                           kDirCli);
  }
  return std::make_shared<ScreenSession>(rw, std::move(fromCli), std::move(toCli), kDirCli,
                                         kDirPhone);
}

base::Result<std::shared_ptr<ScreenSession>> ScreenHello(const std::shared_ptr<ByteStream>& rw,
                                                         const Fixed<16>& key,
                                                         std::string_view hello) {
  TRY(Nonce16 cliNonce, randomFixed<16>());
  Bytes first(1, static_cast<char>(kScreenHello));
  first.append(view(cliNonce));
  TRY_STATUS(WriteRecord(*rw, first));
  auto frame = readFrame(*rw);
  if (!frame.ok()) return frame.error();
  std::string_view r = *frame;  // never empty
  auto type = static_cast<uint8_t>(r.front());
  if (type == kBoardError) return BoardError(r.substr(1));
  // 33 is the type byte, 16 bytes of nonce and 16 of proof, which keeps the offsets 1 and 17 below
  // in range.
  if (type != kScreenWelcome || r.size() != 33) return base::Error("bad WELCOME from the phone");
  Nonce16 phoneNonce = *fixedFrom<16>(r.substr(1, 16));
  if (!proofEqual(ScreenWelcomeMAC(key, cliNonce, phoneNonce), r.substr(17))) {
    return base::Error(
        "the phone's proof does not match (an old offer? start sharing again in the app)");
  }
  TRY(auto session, newScreenSession(rw, key, cliNonce, phoneNonce, false));
  TRY_STATUS(session->Send(kKindScreenHello, hello));
  return session;
}

base::Status ScreenSession::Send(uint8_t kind, std::string_view payload) {
  // Held through the write, so records enter the stream in counter order. The peer refuses any
  // other order.
  std::lock_guard lk(mu);
  ctrSend++;
  Bytes plain(1, static_cast<char>(kind));
  plain.append(payload);
  return WriteRecord(*rw, send.Seal(sendS, kControl, ctrSend, plain));
}

// Takes no lock, so calls must not overlap: two readers could split a record between them.
base::Result<ScreenMessage> ScreenSession::Recv() {
  auto frame = readFrame(*rw);
  if (!frame.ok()) return frame.error();
  std::string_view r = *frame;  // never empty
  if (static_cast<uint8_t>(r.front()) != kControl) {
    return base::Error("unexpected frame on the screen link");
  }
  auto opened = recv.Open(recvS, r);
  // Only the direct successor passes: after 2, both a repeated 2 and a 5 are refused. ctrRecv
  // moves on only after these checks.
  if (!opened || opened->counter != ctrRecv + 1 || opened->plaintext.empty()) {
    return base::Error("screen link: a frame did not authenticate");
  }
  ctrRecv = opened->counter;
  return ScreenMessage{static_cast<uint8_t>(opened->plaintext[0]), opened->plaintext.substr(1)};
}

std::optional<PhoneFrame> ParseFrame(std::string_view payload) {
  if (payload.size() < 9) return std::nullopt;
  PhoneFrame f;
  uint64_t t = 0;
  // Little-endian, so the highest byte goes in first: 10 27 followed by six zeros gives 0x2710, or
  // 10000.
  for (int i = 7; i >= 0; i--) t = t << 8 | static_cast<uint8_t>(payload[i]);
  f.captureMs = static_cast<int64_t>(t);
  f.rotation = static_cast<uint8_t>(payload[8]);
  f.image = payload.substr(9);
  return f;
}

}  // namespace tapline::proto
