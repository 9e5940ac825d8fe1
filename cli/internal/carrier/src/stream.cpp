/*
 * Frames a byte stream with a 2-byte length, low byte first. FrameReader gathers input through
 * feed(), and next() takes out one complete frame at a time.
 */
#include "tapline/carrier/stream.h"

namespace tapline::carrier {

base::Result<Bytes> encodeFrame(std::string_view frame) {
  if (frame.empty() || frame.size() > kMaxStreamFrame) return base::Error("bad frame size");
  Bytes out;
  out.reserve(2 + frame.size());
  // A 300-byte frame (0x012c) starts with 0x2c 0x01.
  out.push_back(static_cast<char>(frame.size() & 0xff));
  out.push_back(static_cast<char>(frame.size() >> 8));
  out.append(frame);
  return out;
}

void FrameReader::feed(std::string_view bytes) {
  // Drop consumed bytes before growing, so the buffer stays about one read large.
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(bytes);
}

std::optional<Bytes> FrameReader::next() {
  if (pending() < 2) return std::nullopt;
  size_t n = static_cast<uint8_t>(buf_[off_]) |
             static_cast<size_t>(static_cast<uint8_t>(buf_[off_ + 1])) << 8;
  // An incomplete frame stays buffered, while a zero length yields an empty frame, distinct from
  // nullopt.
  if (pending() < 2 + n) return std::nullopt;
  Bytes frame = buf_.substr(off_ + 2, n);
  off_ += 2 + n;
  return frame;
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  // An IPv6 address needs brackets to set its colons apart from the port's.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace tapline::carrier
