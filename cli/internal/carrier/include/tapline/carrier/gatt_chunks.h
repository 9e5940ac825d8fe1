#pragma once
// Whole frames over GATT values that may be shorter than a frame. A frame that fits
// into one value travels as itself, as the board's firmware has always sent it. A
// longer one (or one whose first byte could be mistaken for a piece marker) is cut
// into pieces, each value starting with a marker byte: kMorePiece for every piece
// but the last, kLastPiece for the last. Frame types never use these two bytes, so
// a receiver tells pieces from whole frames by the first byte alone.
//
// Only notifications (board to CLI) are joined. The CLI never cuts its own frames:
// the board takes exactly one frame per write, so a frame longer than one write is
// refused before sending (see bluez_link).

#include <string>
#include <string_view>
#include <vector>

namespace tapline::carrier {

inline constexpr unsigned char kMorePiece = 0xF0;
inline constexpr unsigned char kLastPiece = 0xF1;
// Longest frame the receiver joins: the largest any carrier of the board link takes.
inline constexpr size_t kMaxJoinedFrame = 65535;
// ATT: a value is at most the MTU less the 3-byte notification/write header.
inline constexpr size_t kAttHeader = 3;
// The smallest MTU the standard allows; every link has at least this.
inline constexpr size_t kMinMtu = 23;

// The GATT values that carry frame, each at most unit bytes (unit >= 2).
std::vector<std::string> splitFrame(std::string_view frame, size_t unit);

// Joins values back into frames. A whole frame arriving while pieces are pending
// means a piece was lost: the pending pieces are discarded (the session's counters
// see the gap), as is a joined frame that grows past kMaxJoinedFrame.
class PieceJoiner {
 public:
  // Adds one value; true when it completed a frame, which take() then hands out.
  bool add(std::string_view value);
  std::string take() { return std::move(done_); }
  // Frames given up on because a piece was missing or the frame grew too long.
  size_t discarded() const { return discarded_; }
  size_t pending() const { return partial_.size(); }

 private:
  std::string partial_;
  bool pieces_ = false;    // partial_ holds pieces of a frame in progress
  bool overflow_ = false;  // the frame in progress is too long: skip to its last piece
  std::string done_;
  size_t discarded_ = 0;
};

}  // namespace tapline::carrier
