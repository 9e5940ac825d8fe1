/*
 * Groups a stream of numbered audio records into segments. A usable payload is parsed, compared
 * with the previous sequence number, and then ends, starts or extends the one open segment.
 * Finished segments leave through the returned Outcome, so a caller that drops it loses them.
 */
#include "tapline/audio/audio.h"

namespace tapline::audio {

std::optional<Record> ParseRecord(std::string_view payload) {
  // Sequence number and flags are the least a record can carry.
  if (payload.size() < 3) return std::nullopt;
  Record r;
  r.Seq = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) | static_cast<uint8_t>(payload[1])
                                                                       << 8);
  r.Flags = static_cast<uint8_t>(payload[2]);
  if (!(r.Flags & kFlagValid)) return std::nullopt;
  if (r.ends()) return r;  // an end mark carries no audio, whatever follows
  if (payload.size() <= kHeaderSize) return std::nullopt;
  r.Frame = payload.substr(kHeaderSize);
  return r;
}

Segmenter::Outcome Segmenter::Add(Time now, std::string_view payload, bool lost) {
  auto r = ParseRecord(payload);
  if (!r) return {};
  return Add(now, *r, lost);
}

Segmenter::Outcome Segmenter::Add(Time now, const Record& r, bool lost) {
  Outcome out;
  // The cast wraps the sum to 16 bits, so 0 after 65535 is in order.
  bool skipped = prevSeq_ && r.Seq != static_cast<uint16_t>(*prevSeq_ + 1);
  prevSeq_ = r.Seq;
  if ((skipped || lost) && cur_) cur_->Gaps++;
  if (r.ends()) {
    close(now, out);
    return out;
  }
  if (r.starts() || !cur_) {
    close(now, out);
    cur_.emplace();
    cur_->Start = now;
    out.Opened = now;
  }
  cur_->Frames.emplace_back(r.Frame);
  // The frame that passes the limit is stored first, so it belongs to the closed segment and
  // nothing stays open.
  if (now - cur_->Start > kMaxSegment) close(now, out);
  return out;
}

Segmenter::Outcome Segmenter::Flush(Time now) {
  Outcome out;
  close(now, out);
  return out;
}

void Segmenter::close(Time now, Outcome& out) {
  if (!cur_) return;
  cur_->End = now;
  out.Closed.push_back(std::move(*cur_));
  cur_.reset();
}

}  // namespace tapline::audio
