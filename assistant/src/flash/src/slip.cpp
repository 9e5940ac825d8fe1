/*
 * Frames packets for a serial line and takes them apart again. The encoder escapes the two
 * reserved bytes, so an end byte in its output is a delimiter and not data; the decoder is fed
 * byte by byte and hands over a packet on the end byte that closes it.
 */
#include "rudix/flash/slip.h"

namespace rudix::flash {

std::vector<std::uint8_t> slip_encode(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  // Room for both delimiters and about one escape per 32 bytes; with more escapes the vector just
  // grows.
  out.reserve(packet.size() + packet.size() / 32 + 2);
  out.push_back(kSlipEnd);
  for (std::uint8_t b : packet) {
    if (b == kSlipEnd) {
      out.push_back(kSlipEsc);
      out.push_back(kSlipEscEnd);
    } else if (b == kSlipEsc) {
      out.push_back(kSlipEsc);
      out.push_back(kSlipEscEsc);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kSlipEnd);
  return out;
}

std::optional<std::vector<std::uint8_t>> SlipDecoder::push(std::uint8_t byte) {
  if (byte == kSlipEnd) {
    // An end byte both closes a packet and may open the next; empty packets are the
    // gap between two frames.
    bool had_packet = in_packet_ && !packet_.empty() && !escaped_;
    // An end byte right after an escape drops the packet.
    if (in_packet_ && escaped_) framing_error_ = true;
    in_packet_ = true;
    escaped_ = false;
    if (!had_packet) {
      packet_.clear();
      return std::nullopt;
    }
    std::vector<std::uint8_t> done;
    // Leaves packet_ empty while in_packet_ stays true, so one end byte can serve two packets.
    done.swap(packet_);
    return done;
  }
  if (!in_packet_) return std::nullopt;  // noise between packets (boot messages)
  if (escaped_) {
    escaped_ = false;
    if (byte == kSlipEscEnd) {
      packet_.push_back(kSlipEnd);
    } else if (byte == kSlipEscEsc) {
      packet_.push_back(kSlipEsc);
    } else {
      framing_error_ = true;
      packet_.clear();
      // Skips the rest of the broken packet up to the next end byte.
      in_packet_ = false;
    }
    return std::nullopt;
  }
  if (byte == kSlipEsc) {
    escaped_ = true;
    return std::nullopt;
  }
  packet_.push_back(byte);
  return std::nullopt;
}

bool SlipDecoder::take_framing_error() {
  bool e = framing_error_;
  framing_error_ = false;
  return e;
}

}  // namespace rudix::flash
