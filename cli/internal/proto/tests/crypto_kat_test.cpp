// Known answers for every cryptographic step of the board protocol. The expected
// bytes come from tests/crypto_vectors/gen_vectors.py (Debian's python3-cryptography),
// not from this code, so a mistake shared by the CLI and the simulated board fails here.

#include <gtest/gtest.h>

#include "mem_link.h"
#include "tapline/proto/commands.h"
#include "tapline/proto/crypto.h"
#include "tapline/proto/labels.h"
#include "tapline/proto/screen.h"
#include "tapline/proto/session.h"

namespace tapline::proto {
namespace {

using testing::fixedHex;
using testing::unhex;

// Inputs (same as the script).
const Key32 kCliPriv = [] {
  // Bytes count up from 0x10 to 0x2f, so a reversed or shifted key would change the results.
  Key32 k;
  for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(0x10 + i);
  return k;
}();
// Runs from 0x40 to 0x5f and shares no byte with the CLI's key, so mixing up the two sides shows.
const Key32 kBoardPriv = [] {
  Key32 k;
  for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}();
// Gives N bytes counting up from the start value: run<16>(0x70) is 0x70 to 0x7f.
template <size_t N>
Fixed<N> run(uint8_t from) {
  Fixed<N> out;
  for (size_t i = 0; i < N; i++) out[i] = static_cast<uint8_t>(from + i);
  return out;
}
// This and the next four values cover ranges that do not overlap one another, so swapping two of
// them as arguments changes the output.
const ClientId kClient = run<16>(0xC0);
const Nonce16 kCliNonce = run<16>(0x70);
const Nonce16 kBoardNonce = run<16>(0x80);
const Fixed<16> kOfferKey = run<16>(0x20);
const Nonce16 kPhoneNonce = run<16>(0x90);
// Only handed to the Session constructor; none of the proofs or keys below depends on it.
const BoardId kBoard = fixedHex<6>("a1b2c3d46ad5");

// Outputs of gen_vectors.py.
constexpr std::string_view kCliPub =
    "d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ff66";
constexpr std::string_view kBoardPub =
    "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a";
constexpr std::string_view kShared =
    "0b7480daab7ce8926aaf208e30ef89c8403f7d00aa3db0428f914ead05c85e09";
// Both an expected result and the input of the board proof test, so a fault in PairKey does not
// also fail that later step.
constexpr std::string_view kPairKey =
    "d23341525d0f409f61deeaeb6cc708641d5cbb35651a7541a69cc82aeb91f791";
constexpr std::string_view kPairProof = "baf74c76b2e5b56b1ab06d10de2e886c";
constexpr std::string_view kHelloProof = "3e759530e9bbbaa5c4a19a1bba582fe0";
constexpr std::string_view kC2B = "cf4dca5b7641e7fffbf7b3c79f1be934";
constexpr std::string_view kB2C = "a11a4f482cc696faf39f58c6834689cc";
constexpr std::string_view kRecordCli =
    "10010000007e423541704a3428be91275d5cf0d5b954949dc75c90ec5d";
constexpr std::string_view kRecordBoard = "1001000000a847d26a12ec25bf32990dc9aa6921383c";
constexpr std::string_view kRecordVideo = "11070000002f37932b695fa5f6aa1312a6f2baa7";
constexpr std::string_view kScreenProof = "c55f70daf30d153f3ea0ae9af341dc51";
constexpr std::string_view kScreenSend = "772739136429a81eb8ad99655b317b1d";
constexpr std::string_view kScreenRecv = "6df6cd68daf733a996bf4bdacbb2e530";
constexpr std::string_view kRecordPhone = "100100000093f34ab9626ee83c3818cbd68c";

// Each side combines its own private key with the other's public key, and both must reach the same
// secret.
TEST(CryptoKat, X25519PublicKeysAndSharedSecret) {
  EXPECT_EQ(hexOf(*publicKeyOf(kCliPriv)), kCliPub);
  EXPECT_EQ(hexOf(*publicKeyOf(kBoardPriv)), kBoardPub);
  EXPECT_EQ(hexOf(*x25519(kCliPriv, fixedHex<32>(kBoardPub))), kShared);
  EXPECT_EQ(hexOf(*x25519(kBoardPriv, fixedHex<32>(kCliPub))), kShared);
}

TEST(CryptoKat, LowOrderPeerKeyIsRefused) {
  Key32 zero{};  // the identity point gives an all-zero secret
  EXPECT_FALSE(x25519(kCliPriv, zero).ok());
}

TEST(CryptoKat, PairingKeyAndProof) {
  auto key = PairKey(fixedHex<32>(kShared), fixedHex<32>(kCliPub), fixedHex<32>(kBoardPub));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hexOf(*key), kPairKey);
  EXPECT_EQ(hexOf(PairMAC(*key, kClient)), kPairProof);
}

TEST(CryptoKat, BoardProofAndSessionKeys) {
  // Starts from the expected pairing key instead of calling PairKey, so a failure points at
  // HelloMAC or SessionKeys.
  Key32 key = fixedHex<32>(kPairKey);
  EXPECT_EQ(hexOf(HelloMAC(key, kCliNonce, kBoardNonce)), kHelloProof);
  auto keys = SessionKeys(key, kCliNonce, kBoardNonce);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(hexOf(keys->fromCli), kC2B);
  EXPECT_EQ(hexOf(keys->toCli), kB2C);
}

// A record can be compared whole because the nonce is made from direction and counter, with
// nothing random. It has 29 bytes: 5 of header, 12 for "c1 stream on" and 12 of tag. Send must use
// counter 1 first, or the header and all that follows differ.
TEST(CryptoKat, SessionSendsTheFirstCommandAsTheKnownRecord) {
  auto link = std::make_shared<testing::MemLink>();
  // The sealing key comes first and the opening key second, as in Hello.
  Session s(link, kBoard, *NewAEAD(fixedHex<16>(kC2B)), *NewAEAD(fixedHex<16>(kB2C)));
  ASSERT_TRUE(s.Send(CommandText(1, "stream on")).ok());
  ASSERT_EQ(link->written().size(), 1u);
  EXPECT_EQ(hexOf(link->written()[0]), kRecordCli);
}

// Both records open with the same key; their direction bytes and counters keep the nonces apart.
TEST(CryptoKat, SessionDecodesTheKnownBoardRecords) {
  auto link = std::make_shared<testing::MemLink>();
  Session s(link, kBoard, *NewAEAD(fixedHex<16>(kC2B)), *NewAEAD(fixedHex<16>(kB2C)));
  auto reply = s.Decode(unhex(kRecordBoard));
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply->ok);
  EXPECT_EQ(reply->kind, kKindReply);
  // Decode has moved the leading kind byte into kind, so the payload starts at the command's
  // number.
  EXPECT_EQ(reply->payload, "1 ok");

  // Video has its own counter, so 7 is accepted right after control record 1. A control record
  // numbered 7 would give SessionLost here.
  auto video = s.Decode(unhex(kRecordVideo));
  ASSERT_TRUE(video.ok());
  ASSERT_TRUE(video->ok);
  EXPECT_EQ(video->kind, kKindVideo);
  // The length is given because the payload starts with a zero byte, where a plain literal would
  // end.
  EXPECT_EQ(video->payload, std::string("\x00\x01\x05", 3));
  EXPECT_TRUE(video->gap);  // counter 7 after none
}

TEST(CryptoKat, OpenRecoversCounterAndPlaintext) {
  auto aead = NewAEAD(fixedHex<16>(kC2B));
  // 0x43 is 'C', the CLI's direction byte. Written as a number, it stays put if the constant is
  // changed.
  auto opened = aead->Open(0x43, unhex(kRecordCli));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->counter, 1u);
  EXPECT_EQ(opened->plaintext, "c1 stream on");
  // The same record under the board's direction byte is another nonce: no match.
  EXPECT_EQ(aead->Open(0x42, unhex(kRecordCli)).error().message(), "frame does not authenticate");
}

TEST(CryptoKat, ScreenLinkProofKeysAndRecord) {
  EXPECT_EQ(hexOf(ScreenWelcomeMAC(kOfferKey, kCliNonce, kPhoneNonce)), kScreenProof);
  auto keys = ScreenKeys(kOfferKey, kCliNonce, kPhoneNonce);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(hexOf(keys->fromCli), kScreenSend);
  EXPECT_EQ(hexOf(keys->toCli), kScreenRecv);
  // Opens what the phone sent, hence the toCli key and the phone's direction byte, 0x50. The
  // plaintext is a lone kind byte, which Recv would return as a message with an empty payload.
  auto opened = NewAEAD(keys->toCli)->Open(0x50, unhex(kRecordPhone));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->plaintext, "f");
}

// Tells an edited label apart from a broken algorithm when the hex comparisons above fail.
TEST(CryptoKat, LabelBytesMatchTheVectorScript) {
  // The script hard-codes the same labels; a change here must regenerate the vectors.
  EXPECT_EQ(labels::kPairing, "tapline-pair-key/1");
  EXPECT_EQ(labels::kSession, "tapline-session-key/1");
  EXPECT_EQ(labels::kScreenSession, "tapline-screen-session/1");
  EXPECT_EQ(labels::kPairingTag, "paired");
  EXPECT_EQ(labels::kHelloTag, "hello");
  EXPECT_EQ(labels::kScreenWelcomeTag, "screen-welcome");
}

}  // namespace
}  // namespace tapline::proto
