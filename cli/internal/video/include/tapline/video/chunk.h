#pragma once
// H.264 access units as they travel from the board: cut into numbered chunks
// (the plaintext of video records), and put back together on this side.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tapline::video {

// Chunk flags.
inline constexpr uint8_t kFlagStart = 0x01;
inline constexpr uint8_t kFlagEnd = 0x02;
inline constexpr uint8_t kFlagKey = 0x04;     // the unit is a key frame (IDR)
inline constexpr uint8_t kFlagConfig = 0x08;  // the unit is codec configuration (SPS/PPS)
inline constexpr uint8_t kFlagIgnore = 0x10;  // skip the chunk; its sequence number still counts

// Header sizes: sequence (2) + flags (1), and the start chunk's timestamp (4).
inline constexpr size_t kChunkHeader = 3;
inline constexpr size_t kStartChunkHeader = 7;

// One access unit: flags of its first and last chunk ORed, board milliseconds,
// Annex B bytes.
struct AU {
  uint8_t Flags = 0;
  uint32_t TS = 0;
  std::string Data;

  bool key() const { return Flags & kFlagKey; }
  bool config() const { return Flags & kFlagConfig; }
};

// Units are shared, never copied, between the decoder, the GOP buffer and viewers.
using AUPtr = std::shared_ptr<const AU>;

class Reassembler {
 public:
  // Complete unit when this chunk finishes one.
  std::optional<AU> Feed(std::string_view chunk);
  // A loss noticed outside (a skipped record counter, a full receive queue).
  void Lost();

  uint64_t Gaps() const { return gaps_; }
  bool waiting() const { return waiting_; }

 private:
  void dropAndWait();

  int32_t expect_ = -1;  // next sequence number; -1 = none yet
  std::optional<AU> cur_;
  bool waiting_ = true;  // drop everything until a key frame or configuration starts
  uint64_t gaps_ = 0;
};

inline Reassembler NewReassembler() { return Reassembler(); }

// The sending side: numbers chunks and cuts units into pieces of at most
// maxPayload bytes of H.264 each (the board firmware and the simulator do this).
class Chunker {
 public:
  explicit Chunker(size_t maxPayload = 1024, uint16_t firstSeq = 0)
      : max_(maxPayload == 0 ? 1 : maxPayload), seq_(firstSeq) {}

  std::vector<std::string> split(const AU& unit);
  uint16_t nextSeq() const { return seq_; }

 private:
  size_t max_;
  uint16_t seq_;
};

}  // namespace tapline::video
