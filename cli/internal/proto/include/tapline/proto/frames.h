#pragma once
// Frames on a board link. A carrier delivers whole frames; the first byte of each
// is its type. Builders and parsers for both ends live here so that the CLI and the
// simulated board agree on every byte.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/chan.h"
#include "base/result.h"
#include "tapline/proto/bytes.h"

namespace tapline::proto {

// Frame types (first byte).
inline constexpr uint8_t kPair = 0x01;        // CLI → board: X25519 public key + client ID
inline constexpr uint8_t kHello = 0x02;       // CLI → board: client ID + CLI nonce
inline constexpr uint8_t kPaired = 0x81;      // board → CLI: board public key + board ID + proof
inline constexpr uint8_t kWelcome = 0x82;     // board → CLI: board nonce + board ID + proof
inline constexpr uint8_t kControl = 0x10;     // sealed record, both ways
inline constexpr uint8_t kVideo = 0x11;       // sealed record, board → CLI
inline constexpr uint8_t kAudio = 0x12;       // sealed record, board → CLI
inline constexpr uint8_t kBoardError = 0xE0;  // board → CLI, plain UTF-8 text

// Body lengths (after the type byte) that the handshakes insist on.
inline constexpr size_t kPairBody = 32 + 16;
inline constexpr size_t kHelloBody = 16 + 16;
inline constexpr size_t kPairedBody = 32 + 6 + 16;
inline constexpr size_t kWelcomeBody = 16 + 6 + 16;

// Nonce direction bytes: who sealed a record, and which stream it belongs to.
inline constexpr uint8_t kDirCli = 0x43;    // 'C', everything the CLI sends
inline constexpr uint8_t kDirBoard = 0x42;  // 'B', board control records
inline constexpr uint8_t kDirVideo = 0x56;  // 'V', video records
inline constexpr uint8_t kDirAudio = 0x41;  // 'A', audio records

inline constexpr const char* kSessionLost = "session lost (reconnect)";

// One carrier of whole frames (BLE, TCP, the simulator pipe).
class Link {
 public:
  virtual ~Link() = default;
  // Tears the link down; idempotent.
  virtual base::Status Close() = 0;
  // Whole inbound frames; closed when the link dies.
  virtual base::Chan<Bytes>& Recv() = 0;
  // Sends one whole frame.
  virtual base::Status Write(std::string_view frame) = 0;
};

// A board error frame becomes an error whose text is exactly the board's words.
inline base::Error BoardError(std::string_view text) {
  bool stranger = text == "not paired";
  return base::Error(std::string(text),
                     stranger ? base::ErrorKind::kNotPaired : base::ErrorKind::kBoardError);
}

// The link or the session ended while something was owed on it.
inline base::Error SessionLost() {
  return base::Error(kSessionLost, base::ErrorKind::kSessionLost);
}

Bytes pairFrame(const Key32& cliPub, const ClientId& client);
Bytes helloFrame(const ClientId& client, const Nonce16& cliNonce);
Bytes pairedFrame(const Key32& boardPub, const BoardId& board, const Proof& proof);
Bytes welcomeFrame(const Nonce16& boardNonce, const BoardId& board, const Proof& proof);
Bytes errorFrame(std::string_view text);

// Bodies (without the type byte), checked for their exact length.
struct PairBody {
  Key32 cliPub;
  ClientId client;
};
struct HelloBody {
  ClientId client;
  Nonce16 cliNonce;
};
struct PairedBody {
  Key32 boardPub;
  BoardId board;
  Proof proof;
};
struct WelcomeBody {
  Nonce16 boardNonce;
  BoardId board;
  Proof proof;
};
std::optional<PairBody> parsePair(std::string_view body);
std::optional<HelloBody> parseHello(std::string_view body);
std::optional<PairedBody> parsePaired(std::string_view body);
std::optional<WelcomeBody> parseWelcome(std::string_view body);

}  // namespace tapline::proto
