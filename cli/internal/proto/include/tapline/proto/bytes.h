#pragma once
// Byte containers of the board protocol. Frames and payloads are plain strings of
// bytes; identities, nonces and keys have fixed sizes and their own types so that a
// 16-byte nonce cannot be passed where a 6-byte board ID is meant.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tapline::proto {

using Bytes = std::string;

template <size_t N>
using Fixed = std::array<uint8_t, N>;

using ClientId = Fixed<16>;  // one per agent home
using BoardId = Fixed<6>;    // chosen by the board
using Key32 = Fixed<32>;     // pairing key, X25519 keys, HKDF output
using Nonce16 = Fixed<16>;   // handshake nonces
using Proof = Fixed<16>;     // truncated HMAC
using AeadKey = Fixed<16>;   // AES-128 key

template <size_t N>
std::string_view view(const Fixed<N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// The bytes of s as a fixed array; nothing when the length differs.
template <size_t N>
std::optional<Fixed<N>> fixedFrom(std::string_view s) {
  if (s.size() != N) return std::nullopt;
  Fixed<N> out;
  std::memcpy(out.data(), s.data(), N);
  return out;
}

// Lowercase hex, the way board IDs become text everywhere.
std::string hexOf(std::string_view bytes);
template <size_t N>
std::string hexOf(const Fixed<N>& a) {
  return hexOf(view(a));
}
// Hex text of exactly N bytes; nothing otherwise.
template <size_t N>
std::optional<Fixed<N>> fixedFromHex(std::string_view hex);

inline void putU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline uint32_t getU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace tapline::proto

#include "base/strings.h"

namespace tapline::proto {

inline std::string hexOf(std::string_view bytes) {
  return base::hexEncode(bytes);
}

template <size_t N>
std::optional<Fixed<N>> fixedFromHex(std::string_view hex) {
  auto raw = base::hexDecode(hex);
  if (!raw) return std::nullopt;
  return fixedFrom<N>(*raw);
}

}  // namespace tapline::proto
