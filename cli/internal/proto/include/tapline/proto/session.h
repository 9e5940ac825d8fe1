#pragma once
// Pairing, the per-link handshake and the authenticated session with a board.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "tapline/proto/crypto.h"
#include "tapline/proto/frames.h"

namespace tapline::proto {

// The stored pairing key of a board, or nothing (the configuration store's Key).
using KeyLookup = std::function<std::optional<Key32>(const BoardId&)>;

struct Paired {
  Key32 key;
  BoardId board;
};

// The largest frame any carrier of the board link takes: the stream carriers'
// two-byte length, and the most BLE joins from pieces.
inline constexpr size_t kMaxFrame = 65535;
// The longest command text (id, space, command) one control record carries.
inline constexpr size_t kMaxCommandText = kMaxFrame - kMinRecord - 1;  // 1: the kind byte

// One inbound frame after Decode. ok = false: nothing to act on (dropped silently).
struct Decoded {
  uint8_t kind = 0;
  Bytes payload;
  bool gap = false;  // video/audio: records were lost before this one
  bool ok = false;
};

// One authenticated board session. Send may be called from many threads; Decode
// only from the link's single reader.
class Session {
 public:
  Session(std::shared_ptr<Link> link, const BoardId& board, AEAD c2b, AEAD b2c)
      : l(std::move(link)), BoardID(board), c2b(std::move(c2b)), b2c(std::move(b2c)) {}

  // Seals one command text (kind c) with the next counter and writes it; counters
  // leave in order because the write happens under the same lock. A text longer
  // than kMaxCommandText is refused before it takes a counter.
  base::Status Send(std::string_view text);
  base::Result<Decoded> Decode(std::string_view frame);
  base::Chan<Bytes>& Recv() { return l->Recv(); }
  base::Status Close() { return l->Close(); }

  const std::shared_ptr<Link>& link() const { return l; }

 private:
  std::shared_ptr<Link> l;

 public:
  const BoardId BoardID;

 private:
  AEAD c2b;
  AEAD b2c;
  std::mutex mu;
  uint32_t ctrC = 0;  // guarded by mu; last counter sent
  uint32_t ctrB = 0;  // reader only; last control counter accepted
  uint32_t ctrV = 0;  // reader only
  uint32_t ctrA = 0;  // reader only
  Bytes scratch;      // guarded by mu; reused record buffer

  base::Result<Decoded> openStream(std::string_view frame, uint8_t direction, uint32_t& counter,
                                   uint8_t kind);
};

// Runs the one-time pairing on a fresh link: the key both sides now share, and the
// board's ID. A board outside its pairing window answers with its own words.
base::Result<Paired> Pair(const base::Context& ctx, const std::shared_ptr<Link>& link,
                          const ClientId& client);

// The handshake run on every new link before anything else.
base::Result<std::shared_ptr<Session>> Hello(const base::Context& ctx,
                                             const std::shared_ptr<Link>& link,
                                             const ClientId& client, const KeyLookup& lookup);

// Waits for the first frame of the wanted type and returns its body. Board error
// frames end the wait as errors with the board's text; other frames are skipped.
base::Result<Bytes> recv(const base::Context& ctx, Link& link, uint8_t type);

}  // namespace tapline::proto
