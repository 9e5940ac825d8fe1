/*
 * Runs the CLI's half of the board protocol over a Link. Pair agrees on a lasting key with a
 * board; Hello later proves that key, derives fresh session keys and returns a Session. Both write
 * one frame and wait in recv for the matching answer. Session seals outgoing commands and sorts
 * incoming frames, with one counter for sending and one for each incoming stream.
 */
#include "tapline/proto/session.h"

#include "tapline/proto/commands.h"

namespace tapline::proto {

// Returns the first frame of the wanted type without its type byte. Empty frames and other types
// are dropped, while a board error ends the wait.
base::Result<Bytes> recv(const base::Context& ctx, Link& link, uint8_t type) {
  auto& q = link.Recv();
  for (;;) {
    auto frame = q.recv(ctx);
    if (!frame) {
      // No frame means either that the queue closed, so the link is gone, or that the context
      // ended the wait.
      if (q.closed()) return SessionLost();
      auto why = ctx.err().value_or(base::Error(base::kCanceled));
      return why.wrap("no answer from the board");
    }
    if (frame->empty()) continue;
    auto first = static_cast<uint8_t>((*frame)[0]);
    if (first == type) return frame->substr(1);
    if (first == kBoardError) return BoardError(std::string_view(*frame).substr(1));
  }
}

base::Result<Paired> Pair(const base::Context& ctx, const std::shared_ptr<Link>& link,
                          const ClientId& client) {
  TRY(KeyPair own, newKeyPair());
  TRY_STATUS(link->Write(pairFrame(own.pub, client)));
  TRY(Bytes body, recv(ctx, *link, kPaired));
  auto paired = parsePaired(body);
  if (!paired) return base::Error("bad PAIRED frame");
  TRY(Key32 shared, x25519(own.priv, paired->boardPub));
  TRY(Key32 key, PairKey(shared, own.pub, paired->boardPub));
  // The key depends on the shared secret and both public keys, so a board that saw other values
  // fails here. The key leaves this function only after the check.
  if (!proofEqual(PairMAC(key, client), view(paired->proof))) {
    return base::Error("pairing proof does not match");
  }
  return Paired{key, paired->board};
}

base::Result<std::shared_ptr<Session>> Hello(const base::Context& ctx,
                                             const std::shared_ptr<Link>& link,
                                             const ClientId& client, const KeyLookup& lookup) {
  // A new nonce for each call gives new session keys under the same pairing key, so record
  // counters can start over.
  TRY(Nonce16 cliNonce, randomFixed<16>());
  TRY_STATUS(link->Write(helloFrame(client, cliNonce)));
  TRY(Bytes body, recv(ctx, *link, kWelcome));
  auto welcome = parseWelcome(body);
  if (!welcome) return base::Error("bad WELCOME frame");
  // Look the key up before any MAC: an unknown board is named, not "wrong proof".
  auto key = lookup ? lookup(welcome->board) : std::nullopt;
  if (!key) {
    return base::Error("not paired with board " + hexOf(welcome->board) + ": run tapline pair");
  }
  if (!proofEqual(HelloMAC(*key, cliNonce, welcome->boardNonce), view(welcome->proof))) {
    return base::Error("board proof does not match (paired with another key? run tapline pair)");
  }
  TRY(DirectionKeys keys, SessionKeys(*key, cliNonce, welcome->boardNonce));
  TRY(AEAD c2b, NewAEAD(keys.fromCli));
  TRY(AEAD b2c, NewAEAD(keys.toCli));
  return std::make_shared<Session>(link, welcome->board, std::move(c2b), std::move(b2c));
}

base::Status Session::Send(std::string_view text) {
  // A frame the carrier refuses would still have used up a counter, and the
  // board takes the next one as a lost record.
  if (text.size() > kMaxCommandText)
    return base::Error("a command of " + std::to_string(text.size()) +
                       " bytes is too long for the board link (at most " +
                       std::to_string(kMaxCommandText) + ")");
  // Guards ctrC and the shared scratch buffer, and is held through Write so that the board sees
  // counters in rising order.
  std::lock_guard lk(mu);
  ctrC++;
  std::string plain;
  plain.reserve(text.size() + 1);
  // The kind byte is sealed with the text: "1 stream on" becomes "c1 stream on".
  plain.push_back(static_cast<char>(kKindCommand));
  plain.append(text);
  c2b.SealInto(scratch, kDirCli, kControl, ctrC, plain);
  return l->Write(scratch);
}

// Video and audio may lose records. With counter at 0, a record numbered 7 is accepted with gap
// set, and a second 7 is then dropped. The caller's counter changes only when a record is
// accepted.
base::Result<Decoded> Session::openStream(std::string_view frame, uint8_t direction,
                                          uint32_t& counter, uint8_t kind) {
  auto opened = b2c.Open(direction, frame);
  if (!opened || opened->counter <= counter) return Decoded{};
  Decoded d;
  d.ok = true;
  d.gap = opened->counter != counter + 1;
  counter = opened->counter;
  d.kind = kind;
  d.payload = std::move(opened->plaintext);
  return d;
}

// A frame that cannot be used gives a default Decoded and the session goes on; an error result is
// kept for a lost control record or an error the board reports.
base::Result<Decoded> Session::Decode(std::string_view frame) {
  if (frame.empty()) return Decoded{};
  switch (static_cast<uint8_t>(frame[0])) {
    case kControl: {
      auto opened = b2c.Open(kDirBoard, frame);
      // With ctrB at 4, records 3 and 4 are dropped here, 5 is accepted, and 6 ends the session
      // below.
      if (!opened || opened->plaintext.empty() || opened->counter <= ctrB) return Decoded{};
      // Control records carry replies; one lost means a reply may never come.
      if (opened->counter != ctrB + 1) return SessionLost();
      ctrB = opened->counter;
      Decoded d;
      d.ok = true;
      d.kind = static_cast<uint8_t>(opened->plaintext[0]);
      d.payload = opened->plaintext.substr(1);
      return d;
    }
    case kVideo:
      return openStream(frame, kDirVideo, ctrV, kKindVideo);
    case kAudio:
      return openStream(frame, kDirAudio, ctrA, kKindAudio);
    case kBoardError:
      return BoardError(frame.substr(1));
    default:
      return Decoded{};
  }
}

}  // namespace tapline::proto
