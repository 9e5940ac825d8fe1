/*
 * Carries encoded units over a link as small numbered chunks and joins them again at the other
 * end. Chunker cuts a unit up, marking the first and last piece; Reassembler collects pieces until
 * the end mark and returns the whole unit. A break in the numbering discards the partial unit, and
 * nothing is collected again until a start chunk flagged key or config.
 */
#include "tapline/video/chunk.h"

#include <algorithm>

namespace tapline::video {

namespace {

// Low byte first: bytes 34 12 (hex) give 0x1234. The uint8_t casts keep bytes above 0x7f from
// being sign-extended.
uint16_t readU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t readU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

void Reassembler::dropAndWait() {
  gaps_++;
  cur_.reset();
  waiting_ = true;
}

void Reassembler::Lost() { dropAndWait(); }

std::optional<AU> Reassembler::Feed(std::string_view chunk) {
  if (chunk.size() < kChunkHeader) return std::nullopt;
  uint16_t seq = readU16(chunk, 0);
  uint8_t flags = static_cast<uint8_t>(chunk[2]);

  // A negative expect_ accepts any number; otherwise a skipped or repeated one counts as a gap.
  if (expect_ >= 0 && seq != expect_) dropAndWait();
  // The cast wraps, so 0 is expected after 65535.
  expect_ = static_cast<uint16_t>(seq + 1);

  // Tested after expect_ has moved on, because an ignored chunk still uses up a number.
  if (flags & kFlagIgnore) return std::nullopt;

  if (flags & kFlagStart) {
    bool resumes = flags & (kFlagKey | kFlagConfig);
    if ((waiting_ && !resumes) || chunk.size() < kStartChunkHeader) {
      cur_.reset();
      return std::nullopt;
    }
    waiting_ = false;
    cur_ = AU{flags, readU32(chunk, kChunkHeader), std::string(chunk.substr(kStartChunkHeader))};
  } else if (cur_) {
    cur_->Data.append(chunk.substr(kChunkHeader));
  }

  if ((flags & kFlagEnd) && cur_) {
    cur_->Flags |= flags;
    std::optional<AU> done = std::move(cur_);
    // A moved-from optional still holds a value, so without the reset later chunks would be
    // appended to a finished unit.
    cur_.reset();
    return done;
  }
  return std::nullopt;
}

std::vector<std::string> Chunker::split(const AU& unit) {
  std::vector<std::string> out;
  std::string_view rest = unit.Data;
  bool first = true;
  // Runs at least once, so an empty unit still gives one chunk with both start and end set. max_
  // limits the payload alone: 2500 bytes with max_ 1000 become 1000, 1000 and 500, plus headers.
  do {
    size_t n = std::min(rest.size(), max_);
    bool last = n == rest.size();
    uint8_t flags = 0;
    if (first) flags |= kFlagStart | (unit.Flags & (kFlagKey | kFlagConfig));
    if (last) flags |= kFlagEnd;
    std::string c;
    c.reserve(kStartChunkHeader + n);
    putU16(c, seq_++);
    c.push_back(static_cast<char>(flags));
    if (first) putU32(c, unit.TS);
    c.append(rest.substr(0, n));
    out.push_back(std::move(c));
    rest.remove_prefix(n);
    first = false;
  } while (!rest.empty());
  return out;
}

}  // namespace tapline::video
