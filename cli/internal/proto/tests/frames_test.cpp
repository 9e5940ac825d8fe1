// The board link's frames byte by byte. Each expected array is the protocol's
// documentation: change a byte here only when the board changes.

#include <gtest/gtest.h>

#include "mem_link.h"
#include "tapline/proto/commands.h"
#include "tapline/proto/crypto.h"
#include "tapline/proto/frames.h"

namespace tapline::proto {
namespace {

Bytes bytes(std::initializer_list<int> b) {
  Bytes out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

template <size_t N>
Fixed<N> filled(uint8_t v) {
  Fixed<N> f;
  f.fill(v);
  return f;
}

TEST(Frames, Pair) {
  Bytes want = bytes({
      0x01,                                            // PAIR
      0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,  // CLI X25519 public key, 32 bytes
      0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,  //
      0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,  //
      0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,  //
      0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1,  // client ID, 16 bytes
      0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1,  //
  });
  EXPECT_EQ(pairFrame(filled<32>(0xAA), filled<16>(0xC1)), want);
}

TEST(Frames, Hello) {
  Bytes want = bytes({
      0x02,                                            // HELLO
      0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1,  // client ID, 16 bytes
      0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1,  //
      0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E,  // CLI nonce, 16 bytes
      0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E,  //
  });
  EXPECT_EQ(helloFrame(filled<16>(0xC1), filled<16>(0x4E)), want);
}

TEST(Frames, PairedIsExactly54BytesAfterItsType) {
  BoardId board{0xa1, 0xb2, 0xc3, 0xd4, 0x6a, 0xd5};
  Bytes want = bytes({
      0x81,                                            // PAIRED
      0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB,  // board X25519 public key, 32 bytes
      0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB,  //
      0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB,  //
      0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB,  //
      0xA1, 0xB2, 0xC3, 0xD4, 0x6A, 0xD5,              // board ID a1b2c3d46ad5
      0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F,  // pairing proof, 16 bytes
      0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F,  //
  });
  Bytes frame = pairedFrame(filled<32>(0xBB), board, filled<16>(0x9F));
  EXPECT_EQ(frame, want);
  auto body = parsePaired(std::string_view(frame).substr(1));
  ASSERT_TRUE(body);
  EXPECT_EQ(hexOf(body->board), "a1b2c3d46ad5");
  EXPECT_FALSE(parsePaired(std::string_view(frame).substr(1, 53)));
  EXPECT_FALSE(parsePaired(frame));  // 55 bytes
}

TEST(Frames, WelcomeIsExactly38BytesAfterItsType) {
  BoardId board{0xa1, 0xb2, 0xc3, 0xd4, 0x6a, 0xd5};
  Bytes want = bytes({
      0x82,                                            // WELCOME
      0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0,  // board nonce, 16 bytes
      0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0,  //
      0xA1, 0xB2, 0xC3, 0xD4, 0x6A, 0xD5,              // board ID
      0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F,  // board proof, 16 bytes
      0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F,  //
  });
  Bytes frame = welcomeFrame(filled<16>(0xB0), board, filled<16>(0x9F));
  EXPECT_EQ(frame, want);
  EXPECT_TRUE(parseWelcome(std::string_view(frame).substr(1)));
  EXPECT_FALSE(parseWelcome(std::string_view(frame).substr(2)));
}

TEST(Frames, BoardErrorIsPlainText) {
  Bytes want = bytes({
      0xE0,                                              // board error
      'n', 'o', 't', ' ', 'p', 'a', 'i', 'r', 'e', 'd',  // UTF-8 text, no terminator
  });
  EXPECT_EQ(errorFrame("not paired"), want);
}

TEST(Frames, NonceLayout) {
  auto n = nonce(kDirCli, 0x04030201);
  Fixed<12> want = {
      0x43,                                      // direction 'C'
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // zero
      0x01, 0x02, 0x03, 0x04,                    // counter, little-endian
  };
  EXPECT_EQ(n, want);
}

TEST(Frames, SealedRecordLayout) {
  AeadKey key{};
  auto aead = NewAEAD(key);
  Bytes rec = aead->Seal(kDirBoard, kControl, 0x0102, "r7 ok");
  ASSERT_EQ(rec.size(), 5u + 5u + 12u);           // header + ciphertext + 12-byte tag
  EXPECT_EQ(static_cast<uint8_t>(rec[0]), 0x10);  // type: control
  EXPECT_EQ(rec.substr(1, 4), bytes({0x02, 0x01, 0x00, 0x00}));  // counter 0x0102, LE
  // Any header change breaks authentication: the header is the AAD.
  Bytes other = rec;
  other[0] = static_cast<char>(kVideo);
  EXPECT_FALSE(aead->Open(kDirBoard, other).ok());
}

TEST(Frames, RecordLengthLimits) {
  AeadKey key{};
  auto aead = NewAEAD(key);
  Bytes empty = aead->Seal(kDirVideo, kVideo, 1, "");
  ASSERT_EQ(empty.size(), 17u);  // the shortest record that can authenticate
  auto opened = aead->Open(kDirVideo, empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->plaintext, "");
  EXPECT_FALSE(aead->Open(kDirVideo, empty.substr(0, 16)).ok());
}

TEST(Commands, TextsOnTheWire) {
  EXPECT_EQ(CommandText(12, "move -40 0"), "12 move -40 0");
  auto r = SplitReply("12 ok 3 4");
  EXPECT_EQ(r.id, "12");
  EXPECT_EQ(r.reply, "ok 3 4");
  auto bare = SplitReply("13");
  EXPECT_EQ(bare.id, "13");
  EXPECT_EQ(bare.reply, "");
}

TEST(Commands, ReplyMeanings) {
  struct Case {
    std::string reply;
    Reply::Kind kind;
    std::string text;
  } cases[] = {
      {"ok", Reply::kOk, ""},
      {"ok 42", Reply::kOk, "42"},
      {"ok  word", Reply::kOk, " word"},  // only one space is removed
      {"okay", Reply::kErr, "okay"},      // not "ok" followed by a space
      {"err no phone", Reply::kErr, "no phone"},
      {"err busy: the app holds the board", Reply::kBusy, kAppBusy},
      {"err unknown command: pace", Reply::kUnknown, "unknown command: pace"},
      {"err pace: unknown command", Reply::kUnknown, "pace: unknown command"},
      {"err busy flashing", Reply::kBoardBusy, "busy flashing"},
      {"garbled", Reply::kErr, "garbled"},
  };
  for (const auto& c : cases) {
    auto got = ParseReply(c.reply);
    EXPECT_EQ(got.kind, c.kind) << c.reply;
    EXPECT_EQ(got.text, c.text) << c.reply;
  }
}

}  // namespace
}  // namespace tapline::proto
