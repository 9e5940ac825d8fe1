/*
 * Builds handshake and error frames, and parses handshake bodies, by joining or slicing fields at
 * fixed offsets with no separators or length fields. The builders put the type byte first, while
 * the parsers expect it to be removed already.
 */
#include "tapline/proto/frames.h"

namespace tapline::proto {

namespace {

Bytes frameOf(uint8_t type, std::initializer_list<std::string_view> parts) {
  Bytes f(1, static_cast<char>(type));
  for (auto p : parts) f.append(p);
  return f;
}

// Dereferences the result of fixedFrom without a test, so body must hold at least at + N bytes;
// the parsers ensure this by checking the exact size first.
template <size_t N>
Fixed<N> take(std::string_view body, size_t at) {
  return *fixedFrom<N>(body.substr(at, N));
}

}  // namespace

Bytes pairFrame(const Key32& cliPub, const ClientId& client) {
  return frameOf(kPair, {view(cliPub), view(client)});
}
Bytes helloFrame(const ClientId& client, const Nonce16& cliNonce) {
  return frameOf(kHello, {view(client), view(cliNonce)});
}
Bytes pairedFrame(const Key32& boardPub, const BoardId& board, const Proof& proof) {
  return frameOf(kPaired, {view(boardPub), view(board), view(proof)});
}
Bytes welcomeFrame(const Nonce16& boardNonce, const BoardId& board, const Proof& proof) {
  return frameOf(kWelcome, {view(boardNonce), view(board), view(proof)});
}
Bytes errorFrame(std::string_view text) {
  return frameOf(kBoardError, {text});
}

std::optional<PairBody> parsePair(std::string_view body) {
  if (body.size() != kPairBody) return std::nullopt;
  return PairBody{take<32>(body, 0), take<16>(body, 32)};
}
std::optional<HelloBody> parseHello(std::string_view body) {
  if (body.size() != kHelloBody) return std::nullopt;
  return HelloBody{take<16>(body, 0), take<16>(body, 16)};
}
std::optional<PairedBody> parsePaired(std::string_view body) {
  if (body.size() != kPairedBody) return std::nullopt;
  // The offsets are running sums of the field sizes: the key fills 0-31, the board ID 32-37 and
  // the proof 38-53, 54 bytes in all.
  return PairedBody{take<32>(body, 0), take<6>(body, 32), take<16>(body, 38)};
}
std::optional<WelcomeBody> parseWelcome(std::string_view body) {
  if (body.size() != kWelcomeBody) return std::nullopt;
  return WelcomeBody{take<16>(body, 0), take<6>(body, 16), take<16>(body, 22)};
}

}  // namespace tapline::proto
