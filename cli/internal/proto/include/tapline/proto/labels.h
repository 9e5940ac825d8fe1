#pragma once
// The fixed ASCII labels and tags that enter key derivation and proofs. The board
// firmware, the phone app and the simulated board use exactly these bytes: change
// one and every stored pairing stops working.

#include <string_view>

namespace tapline::proto::labels {

// HKDF salt of the pairing key.
inline constexpr std::string_view kPairing = "tapline-pair-key/1";
// HKDF info of the two session keys of a board link.
inline constexpr std::string_view kSession = "tapline-session-key/1";
// HKDF info of the two keys of the phone's screen link.
inline constexpr std::string_view kScreenSession = "tapline-screen-session/1";
// First MAC part of the pairing proof (over the client ID).
inline constexpr std::string_view kPairingTag = "paired";
// First MAC part of the board proof (over both handshake nonces).
inline constexpr std::string_view kHelloTag = "hello";
// First MAC part of the phone's proof on the screen link.
inline constexpr std::string_view kScreenWelcomeTag = "screen-welcome";

// The peers check lengths, not just bytes: keep these in step with them.
static_assert(kPairing.size() == 18);
static_assert(kSession.size() == 21);
static_assert(kScreenSession.size() == 24);
static_assert(kPairingTag.size() == 6);
static_assert(kHelloTag.size() == 5);
static_assert(kScreenWelcomeTag.size() == 14);

}  // namespace tapline::proto::labels
