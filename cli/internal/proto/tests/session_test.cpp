/*
 * Checks pairing, the handshake and the sealed session that follows against a fake board in the
 * same process. Frames written to a MemLink reach FakeBoard::answer, which pushes its reply onto
 * the same link for Pair and Hello to read. Pairing must come first, because the key it leaves on
 * both sides feeds the proof and the session keys of the handshake. Handshake runs both steps and
 * gives later tests a live Session plus the board's keys, to seal records for Decode and open what
 * Send wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "mem_link.h"
#include "tapline/proto/commands.h"
#include "tapline/proto/session.h"

namespace tapline::proto {
namespace {

using namespace std::chrono_literals;
using testing::MemLink;

const ClientId kSessionClient = [] {
  ClientId c;
  c.fill(0xC1);
  return c;
}();
const BoardId kSessionBoard{0x01, 0x02, 0x03, 0x04, 0x6a, 0xd5};

// The board side of pairing and the handshake, answering on a MemLink.
struct FakeBoard {
  enum class Fault { kNone, kWrongProof, kShortFrame, kSilent };
  Fault fault = Fault::kNone;
  std::string refuse;  // answer PAIR/HELLO with this board error instead
  std::map<ClientId, Key32> keys;
  std::optional<DirectionKeys> session;  // keys of the last handshake

  void attach(MemLink& link) {
    link.onWrite = [this, &link](const Bytes& f) { answer(link, f); };
  }

  void answer(MemLink& link, const Bytes& f) {
    if (fault == Fault::kSilent) return;
    if (!refuse.empty()) return link.push(errorFrame(refuse));
    // The first byte is the frame type. A written frame must have one, since substr(1) throws on
    // an empty view. Types other than the two below get no answer.
    auto body = std::string_view(f).substr(1);
    if (static_cast<uint8_t>(f[0]) == kPair) {
      auto p = *parsePair(body);
      auto own = *newKeyPair();
      // Both ends reach the same x25519 secret, each from its own private key and the other's
      // public key. The client's public key goes in before the board's, and the client must keep
      // that order to derive the same key.
      auto key = *PairKey(*x25519(own.priv, p.cliPub), p.cliPub, own.pub);
      keys[p.client] = key;
      Proof proof = PairMAC(key, p.client);
      if (fault == Fault::kWrongProof) proof[0] ^= 1;
      Bytes out = pairedFrame(own.pub, kSessionBoard, proof);
      if (fault == Fault::kShortFrame) out.pop_back();
      link.push(out);
    } else if (static_cast<uint8_t>(f[0]) == kHello) {
      auto h = *parseHello(body);
      Nonce16 boardNonce = *randomFixed<16>();
      // An unknown client still gets a WELCOME instead of an error, which leaves the refusal to
      // the client's own checks.
      auto it = keys.find(h.client);
      Key32 key = it == keys.end() ? Key32{} : it->second;
      Proof proof = HelloMAC(key, h.cliNonce, boardNonce);
      if (fault == Fault::kWrongProof) proof[0] ^= 1;
      session = *SessionKeys(key, h.cliNonce, boardNonce);
      Bytes out = welcomeFrame(boardNonce, kSessionBoard, proof);
      if (fault == Fault::kShortFrame) out.pop_back();
      link.push(out);
    }
  }
};

base::Context shortCtx() {
  return base::Context::background().withTimeout(2s);
}

TEST(Pair, SharesTheKeyTheBoardStored) {
  auto link = std::make_shared<MemLink>();
  FakeBoard board;
  board.attach(*link);
  auto paired = Pair(shortCtx(), link, kSessionClient);
  ASSERT_TRUE(paired.ok()) << paired.error().message();
  EXPECT_EQ(paired->board, kSessionBoard);
  EXPECT_EQ(paired->key, board.keys.at(kSessionClient));
}

TEST(Pair, Failures) {
  struct Case {
    FakeBoard::Fault fault;
    std::string refuse;
    std::string want;
  } cases[] = {
      {FakeBoard::Fault::kShortFrame, "", "bad PAIRED frame"},
      {FakeBoard::Fault::kWrongProof, "", "pairing proof does not match"},
      {FakeBoard::Fault::kNone, "pairing window expired", "pairing window expired"},
      {FakeBoard::Fault::kSilent, "", "no answer from the board: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<MemLink>();
    FakeBoard board;
    board.fault = c.fault;
    board.refuse = c.refuse;
    board.attach(*link);
    auto ctx = base::Context::background().withTimeout(200ms);
    auto paired = Pair(ctx, link, kSessionClient);
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error().message(), c.want);
  }
}

TEST(Recv, SkipsOtherFramesAndReportsAClosedQueue) {
  MemLink link;
  link.push("");                    // empty: skipped
  link.push(Bytes("\x10junk", 5));  // another type: skipped
  // The literal is split because a hex escape takes in as many hex digits as follow, and the b of
  // body is one.
  link.push(
      Bytes("\x82"
            "body",
            5));  // the wanted type
  auto got = recv(shortCtx(), link, kWelcome);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "body");
  (void)link.Close();
  EXPECT_EQ(recv(shortCtx(), link, kWelcome).error().message(), "session lost (reconnect)");
}

// A paired and connected client with its board. session stays null when Hello fails, so tests
// assert it first. The link's callback points into board, so an instance must not be copied or
// moved.
struct Handshake {
  std::shared_ptr<MemLink> link = std::make_shared<MemLink>();
  FakeBoard board;
  std::shared_ptr<Session> session;

  Handshake() {
    board.attach(*link);
    auto paired = Pair(shortCtx(), link, kSessionClient);
    auto s = Hello(shortCtx(), link, kSessionClient, [&](const BoardId& id) -> std::optional<Key32> {
      if (id != paired->board) return std::nullopt;
      return paired->key;
    });
    if (s.ok()) session = *s;
  }
  // The board seals with toCli and opens with fromCli. Both exist only once a HELLO was answered;
  // until then board.session is empty and must not be dereferenced.
  AEAD boardSeal() const { return *NewAEAD(board.session->toCli); }
  AEAD boardOpen() const { return *NewAEAD(board.session->fromCli); }
};

TEST(Hello, FirstRecordCarriesCounterOneUnderTheSessionKey) {
  Handshake h;
  ASSERT_TRUE(h.session);
  EXPECT_EQ(h.session->BoardID, kSessionBoard);
  ASSERT_TRUE(h.session->Send("1 stream on").ok());
  ASSERT_TRUE(h.session->Send("2 net").ok());
  auto written = h.link->written();
  auto first = h.boardOpen().Open(kDirCli, written[written.size() - 2]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->counter, 1u);
  EXPECT_EQ(first->plaintext, "c1 stream on");
  EXPECT_EQ(h.boardOpen().Open(kDirCli, written.back())->counter, 2u);
}

// The largest control record fits the carriers' 65535-byte frames; a longer
// text is refused before it spends a counter, which the board would read as a
// lost record.
TEST(Send, TextTooLongForOneFrameIsRefusedWithoutSpendingACounter) {
  Handshake h;
  ASSERT_TRUE(h.session);
  size_t before = h.link->written().size();
  auto refused = h.session->Send(std::string(kMaxCommandText + 1, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("too long for the board link"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(h.link->written().size(), before) << "nothing was written";
  ASSERT_TRUE(h.session->Send(std::string(kMaxCommandText, 'y')).ok());
  auto written = h.link->written();
  // Equality shows that the limit is exact: a smaller kMaxCommandText would still pass the Send
  // above but leave the frame short.
  EXPECT_EQ(written.back().size(), kMaxFrame);
  auto opened = h.boardOpen().Open(kDirCli, written.back());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->counter, 1u);
}

TEST(Hello, UnknownBoardIsNamedBeforeAnyProofIsChecked) {
  auto link = std::make_shared<MemLink>();
  FakeBoard board;
  board.fault = FakeBoard::Fault::kWrongProof;  // would fail the MAC, if one were computed
  board.attach(*link);
  auto s = Hello(shortCtx(), link, kSessionClient, [](const BoardId&) { return std::nullopt; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "not paired with board 010203046ad5: run tapline pair");
}

TEST(Hello, Failures) {
  struct Case {
    FakeBoard::Fault fault;
    std::string refuse;
    std::string want;
  } cases[] = {
      {FakeBoard::Fault::kWrongProof, "",
       "board proof does not match (paired with another key? run tapline pair)"},
      {FakeBoard::Fault::kShortFrame, "", "bad WELCOME frame"},
      {FakeBoard::Fault::kNone, "not paired", "not paired"},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<MemLink>();
    FakeBoard board;
    board.keys[kSessionClient] = Key32{};
    board.fault = c.fault;
    board.refuse = c.refuse;
    board.attach(*link);
    auto s = Hello(shortCtx(), link, kSessionClient, [](const BoardId&) { return Key32{}; });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(Decode, CountersPerStream) {
  Handshake h;
  ASSERT_TRUE(h.session);
  AEAD seal = h.boardSeal();
  // One key seals control, video and audio. The direction byte separates the streams and each
  // keeps its own counter, which is why all three can start at 1.
  auto control = [&](uint32_t ctr, std::string_view plain) {
    return seal.Seal(kDirBoard, kControl, ctr, plain);
  };
  auto video = [&](uint32_t ctr, std::string_view plain) {
    return seal.Seal(kDirVideo, kVideo, ctr, plain);
  };
  Session& s = *h.session;

  // Two results are checked: r.ok() is false for an error the caller must see, r->ok is false for
  // a frame dropped without one. The first plaintext byte becomes the kind and the rest the
  // payload, so "r1 ok" gives 'r' and "1 ok".
  auto r = s.Decode(control(1, "r1 ok"));
  ASSERT_TRUE(r.ok() && r->ok);
  EXPECT_EQ(r->kind, 'r');
  EXPECT_EQ(r->payload, "1 ok");
  EXPECT_FALSE(s.Decode(control(1, "r1 ok"))->ok);  // repeated: dropped
  EXPECT_FALSE(s.Decode(control(2, ""))->ok);       // empty plaintext: dropped
  EXPECT_TRUE(s.Decode(control(2, "s{}"))->ok);     // counter 2 is still next

  auto v = s.Decode(video(1, ""));  // empty video plaintext is accepted
  ASSERT_TRUE(v->ok);
  EXPECT_FALSE(v->gap);
  auto jump = s.Decode(video(4, "x"));  // a jump is a gap, not an error
  ASSERT_TRUE(jump->ok);
  EXPECT_TRUE(jump->gap);
  // The jump moved the video counter from 1 to 4, so 3 now counts as old although it was never
  // received.
  EXPECT_FALSE(s.Decode(video(3, "y"))->ok);  // older: dropped

  auto audio = s.Decode(seal.Seal(kDirAudio, kAudio, 1, "pcm"));
  ASSERT_TRUE(audio->ok);
  // The plaintext starts with p, so this kind comes from the frame type, not from the first byte
  // as in control records.
  EXPECT_EQ(audio->kind, 'a');

  // A control record under the video direction byte does not open: dropped silently.
  EXPECT_FALSE(s.Decode(seal.Seal(kDirVideo, kControl, 3, "r3 ok"))->ok);
  EXPECT_FALSE(s.Decode(Bytes("\x7f"
                              "other",
                              6))
                   ->ok);
  EXPECT_FALSE(s.Decode("")->ok);

  auto err = s.Decode(errorFrame("pairing window closed"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "pairing window closed");

  // A control counter that skips one ends the session.
  auto lost = s.Decode(control(4, "r4 ok"));
  // The last control record accepted was 2. The one sealed as 3 did not open and spent nothing, so
  // 3 is still due and 4 is a skip.
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "session lost (reconnect)");
}

TEST(Session, ConcurrentSendsLeaveInCounterOrder) {
  Handshake h;
  ASSERT_TRUE(h.session);
  size_t before = h.link->written().size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run. A failed
    // ASSERT_TRUE leaves only this lambda, not the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) ASSERT_TRUE(h.session->Send(std::to_string(t)).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto written = h.link->written();
  AEAD open = h.boardOpen();
  uint32_t want = 1;
  for (size_t i = before; i < written.size(); i++) {
    auto o = open.Open(kDirCli, written[i]);
    ASSERT_TRUE(o.ok());
    // Session must take a counter and write its record as one step; otherwise two threads could
    // write 6 before 5, and the board would read that as a lost record.
    EXPECT_EQ(o->counter, want++);
  }
  // 4 threads of 200 sends make 800 records, and want ends one past the last.
  EXPECT_EQ(want, 801u);
}

TEST(Session, SendOnAClosedLinkFails) {
  Handshake h;
  ASSERT_TRUE(h.session);
  (void)h.session->Close();
  EXPECT_EQ(h.session->Send("1 click").error().message(), "session lost (reconnect)");
}

}  // namespace
}  // namespace tapline::proto
