/*
 * Tests the screen link from offer text to sealed messages, over a real socket pair instead of a
 * mock. Parsing tests need no peer. For a full handshake, phoneAnswers plays the phone on a second
 * thread, because ScreenHello blocks until the WELCOME arrives; the other tests write the phone's
 * bytes in advance and stay on one thread.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "tapline/proto/frames.h"
#include "tapline/proto/screen.h"

namespace tapline::proto {
namespace {

// In lower case because hexOf prints it so; the offer with upper-case digits must compare equal to
// it too.
const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";

TEST(ParseOffer, Cases) {
  struct Case {
    std::string line;
    std::vector<std::string> addrs;  // empty: no offer
  } cases[] = {
      {"orvena-screen/1 127.0.0.1:7300 000102030405060708090a0b0c0d0e0f", {"127.0.0.1:7300"}},
      {"orvena-screen/1 127.0.0.1:7300,[::1]:7300 000102030405060708090a0b0c0d0e0f",
       {"127.0.0.1:7300", "[::1]:7300"}},
      {"orvena-screen/1   127.0.0.1:1\t000102030405060708090A0B0C0D0E0F  ", {"127.0.0.1:1"}},
      {"orvena-screen/1 127.0.0.1:7300 000102030405060708090a0b0c0d0e", {}},      // 30 digits
      {"orvena-screen/1 127.0.0.1:7300 000102030405060708090a0b0c0d0e0f10", {}},  // 34 digits
      {"orvena-screen/1 127.0.0.1:7300 zz0102030405060708090a0b0c0d0e0f", {}},    // not hex
      {"orvena-screen/1 127.0.0.1:7300 000102030405060708090a0b0c0d0e0f extra", {}},
      {"orvena-screen/1 000102030405060708090a0b0c0d0e0f", {}},  // missing field
      {"orvena-screen/1 a,,b 000102030405060708090a0b0c0d0e0f", {}},
      {"orvena-screen/2 127.0.0.1:7300 000102030405060708090a0b0c0d0e0f", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto o = ParseOffer(c.line);
    if (c.addrs.empty()) {
      EXPECT_FALSE(o) << c.line;
      continue;
    }
    // Must be ASSERT, since the next lines dereference the offer.
    ASSERT_TRUE(o) << c.line;
    EXPECT_EQ(o->addrs, c.addrs);
    EXPECT_EQ(hexOf(o->key), kKeyHex);
  }
}

TEST(FindOffer, TakesTheFirstParsableLine) {
  // The first entry is ordinary text and has to be passed over. The two offers differ only in
  // their address, so h:1 shows which one was taken.
  std::string heard = R"({"app":1,"lines":[{"ago":10,"t":"hello there"},)"
                      R"({"ago":5,"t":"orvena-screen/1 h:1 000102030405060708090a0b0c0d0e0f"},)"
                      R"({"ago":1,"t":"orvena-screen/1 h:2 000102030405060708090a0b0c0d0e0f"}]})";
  auto o = FindOffer(heard);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->addrs, std::vector<std::string>{"h:1"});
  EXPECT_FALSE(FindOffer(R"({"app":1,"lines":[]})"));
  EXPECT_FALSE(FindOffer("not json"));
}

// Two connected ends in one process. Each FdStream owns its descriptor and closes it when the last
// shared_ptr goes, which may be one held by a session.
struct SocketPair {
  std::shared_ptr<FdStream> cli, phone;
  SocketPair() {
    int fds[2];
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    cli = std::make_shared<FdStream>(fds[0]);
    phone = std::make_shared<FdStream>(fds[1]);
  }
};

TEST(Records, LengthPrefixAndLimit) {
  SocketPair p;
  ASSERT_TRUE(WriteRecord(*p.cli, "").ok());
  ASSERT_TRUE(WriteRecord(*p.cli, "abc").ok());
  // Sends a header alone: 01 00 00 02 is 0x02000001, or 33554433. No body follows and the socket
  // stays open, so ReadRecord has to refuse on the length or it would wait forever.
  ASSERT_TRUE(p.cli->Write(std::string("\x01\x00\x00\x02", 4)).ok());  // 32 MiB + 1
  EXPECT_EQ(*readFrame(*p.phone), "abc");  // the empty record is skipped
  auto big = ReadRecord(*p.phone);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "screen record of 33554433 bytes");
}

// The phone's side of the handshake, built from the same building blocks.
void phoneAnswers(SocketPair& p, Fixed<16> key, bool wrongProof, std::string* helloSeen,
                  std::vector<std::pair<uint8_t, std::string>> frames, uint32_t skip = 0) {
  auto hello = readFrame(*p.phone);
  ASSERT_TRUE(hello.ok());
  // One type byte and the CLI's 16-byte nonce.
  ASSERT_EQ(hello->size(), 17u);
  Nonce16 cliNonce = *fixedFrom<16>(std::string_view(*hello).substr(1));
  Nonce16 phoneNonce = *randomFixed<16>();
  Proof proof = ScreenWelcomeMAC(key, cliNonce, phoneNonce);
  // A single flipped bit must be enough to fail the proof.
  if (wrongProof) proof[3] ^= 0x40;
  Bytes welcome(1, static_cast<char>(kScreenWelcome));
  welcome.append(view(phoneNonce));
  welcome.append(view(proof));
  ASSERT_TRUE(WriteRecord(*p.phone, welcome).ok());
  // The CLI gives up at this point, so no sealed hello will come. Returning here also keeps the
  // null helloSeen of that test from being written.
  if (wrongProof) return;
  // The final true selects the phone's side, so this session opens what the CLI seals.
  auto side = *newScreenSession(p.phone, key, cliNonce, phoneNonce, true);
  auto h = side->Recv();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->kind, 'h');
  *helloSeen = h->payload;
  // These take counters 1, 2 and so on from the session.
  for (auto& [kind, payload] : frames) ASSERT_TRUE(side->Send(kind, payload).ok());
  // skip is itself the counter to seal with, and 0 sends no extra record. Sealing by hand gets
  // around the session's own counting.
  if (skip) {
    // A record sealed with a counter one too far, as after a lost record.
    auto keys = *ScreenKeys(key, cliNonce, phoneNonce);
    (void)WriteRecord(*p.phone, NewAEAD(keys.toCli)->Seal(kDirPhone, kControl, skip, "fx"));
  }
}

TEST(ScreenHello, HandshakeThenSealedMessagesBothWays) {
  SocketPair p;
  auto key = *fixedFromHex<16>(kKeyHex);
  std::string helloSeen;
  // std::thread copies its arguments, so the socket pair has to be passed with std::ref.
  std::thread phone(phoneAnswers, std::ref(p), key, false, &helloSeen,
                    std::vector<std::pair<uint8_t, std::string>>{{'f', "frame1"}, {'f', "frame2"}},
                    5);
  auto s = ScreenHello(p.cli, key, R"({"cli":"tapline 1.0"})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto m1 = (*s)->Recv();
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(m1->kind, 'f');
  EXPECT_EQ(m1->payload, "frame1");
  EXPECT_EQ((*s)->Recv()->payload, "frame2");
  // Counter 5 after 2: the screen link tolerates no gap.
  auto gap = (*s)->Recv();
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().message(), "screen link: a frame did not authenticate");
  // Joined before helloSeen is read, since the other thread writes it.
  phone.join();
  EXPECT_EQ(helloSeen, R"({"cli":"tapline 1.0"})");
}

TEST(ScreenHello, WrongProofNamesTheOldOffer) {
  SocketPair p;
  auto key = *fixedFromHex<16>(kKeyHex);
  std::thread phone(phoneAnswers, std::ref(p), key, true, nullptr,
                    std::vector<std::pair<uint8_t, std::string>>{}, 0);
  auto s = ScreenHello(p.cli, key, "{}");
  // Joined before the assertions: a failed ASSERT would return with the thread still joinable, and
  // its destructor would end the whole program.
  phone.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "the phone's proof does not match (an old offer? start sharing again in the app)");
}

TEST(ScreenHello, BadWelcomeAndBoardError) {
  // The first reply is too short at 6 bytes; the second has the right 33 bytes but another type,
  // so the length and type conditions are each tried alone.
  struct Case {
    Bytes reply;
    std::string want;
  } cases[] = {
      {Bytes("\xA1short", 6), "bad WELCOME from the phone"},
      {Bytes("\x10", 1) + Bytes(32, 'x'), "bad WELCOME from the phone"},
      {errorFrame("sharing stopped"), "sharing stopped"},
  };
  for (const auto& c : cases) {
    SocketPair p;
    ASSERT_TRUE(WriteRecord(*p.phone, "").ok());  // empty records are skipped
    // Can be queued before the CLI says hello, because none of these replies gets as far as the
    // proof, which needs the CLI's nonce.
    ASSERT_TRUE(WriteRecord(*p.phone, c.reply).ok());
    auto s = ScreenHello(p.cli, Fixed<16>{}, "{}");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(ScreenSession, RefusesOtherRecordTypes) {
  SocketPair p;
  // Built without a handshake; Recv looks at the type byte before it opens anything, so the keys
  // play no part.
  auto s = *newScreenSession(p.cli, Fixed<16>{}, Nonce16{}, Nonce16{}, false);
  ASSERT_TRUE(WriteRecord(*p.phone, "\x11video").ok());
  EXPECT_EQ(s->Recv().error().message(), "unexpected frame on the screen link");
}

TEST(ParseFrame, Layout) {
  Bytes msg = {
      '\x10', '\x27', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00',  // capture ms 10000, LE
      '\x01',                                                          // rotation 1
      '\xff', '\xd8',                                                  // image bytes
  };
  auto f = ParseFrame(msg);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->captureMs, 10000);
  EXPECT_EQ(f->rotation, 1);
  EXPECT_EQ(f->image, "\xff\xd8");
  // Eight 0xff bytes read as -1, so the time is signed. The ninth byte, the rotation, is needed to
  // reach the minimum length and leaves the image empty.
  Bytes negative(8, '\xff');
  negative.push_back('\0');
  EXPECT_EQ(ParseFrame(negative)->captureMs, -1);
  // Eight bytes hold the time but no rotation, one short of the minimum.
  EXPECT_FALSE(ParseFrame(msg.substr(0, 8)));
}

}  // namespace
}  // namespace tapline::proto
