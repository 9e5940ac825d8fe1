/*
 * Cuts a frame into pieces of at most unit bytes and joins such pieces again. A first byte of
 * kMorePiece or kLastPiece marks a piece; a value starting with another byte is a whole frame.
 */
#include "tapline/carrier/gatt_chunks.h"

#include <algorithm>

namespace tapline::carrier {

namespace {

bool isMarker(unsigned char b) {
  return b == kMorePiece || b == kLastPiece;
}

}  // namespace

std::vector<std::string> splitFrame(std::string_view frame, size_t unit) {
  std::vector<std::string> out;
  // A short frame that happens to start with a marker byte is still wrapped, or the joiner would
  // strip that byte.
  if (frame.size() <= unit &&
      !(frame.size() > 0 && isMarker(static_cast<unsigned char>(frame[0])))) {
    out.emplace_back(frame);
    return out;
  }
  // Cutting needs unit of at least 2. With unit 4, room is 3 and a 10-byte frame becomes (10 + 2)
  // / 3 = 4 pieces carrying 3, 3, 3 and 1 bytes.
  const size_t room = unit - 1;  // one byte of every piece is its marker
  out.reserve((frame.size() + room - 1) / room);
  do {
    size_t n = std::min(room, frame.size());
    std::string piece;
    piece.reserve(n + 1);
    piece.push_back(static_cast<char>(n == frame.size() ? kLastPiece : kMorePiece));
    piece.append(frame.substr(0, n));
    out.push_back(std::move(piece));
    frame.remove_prefix(n);
  } while (!frame.empty());
  return out;
}

bool PieceJoiner::add(std::string_view value) {
  if (value.empty()) return false;
  auto first = static_cast<unsigned char>(value[0]);
  if (!isMarker(first)) {
    if (pieces_ || overflow_) discarded_++;  // the last piece of that frame never came
    partial_.clear();
    pieces_ = overflow_ = false;
    done_.assign(value);
    return true;
  }
  value.remove_prefix(1);
  // After an overflow the remaining pieces are ignored until the last one, which counts the frame
  // as discarded once.
  if (!overflow_) {
    if (partial_.size() + value.size() > kMaxJoinedFrame) {
      overflow_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
    } else {
      partial_.append(value);
      pieces_ = true;
    }
  }
  if (first == kMorePiece) return false;
  bool skipped = overflow_;
  pieces_ = overflow_ = false;
  if (skipped) {
    discarded_++;
    return false;
  }
  done_ = std::move(partial_);
  partial_.clear();
  return true;
}

}  // namespace tapline::carrier
