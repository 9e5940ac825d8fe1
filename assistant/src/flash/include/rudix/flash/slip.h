#pragma once
// SLIP framing of the ROM loader's serial protocol: 0xC0 ends each packet on both
// sides; inside a packet 0xC0 is sent as DB DC and 0xDB as DB DD.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rudix::flash {

inline constexpr std::uint8_t kSlipEnd = 0xC0;
inline constexpr std::uint8_t kSlipEsc = 0xDB;
inline constexpr std::uint8_t kSlipEscEnd = 0xDC;
inline constexpr std::uint8_t kSlipEscEsc = 0xDD;

// C0, the escaped packet, C0.
std::vector<std::uint8_t> slip_encode(std::span<const std::uint8_t> packet);

// Reassembles packets from a byte stream that may split or join them anywhere.
class SlipDecoder {
 public:
  // Feeds one byte; a whole packet when this byte ended one.
  std::optional<std::vector<std::uint8_t>> push(std::uint8_t byte);
  // True when a bad escape was seen since the last call (the packet was dropped).
  bool take_framing_error();

 private:
  std::vector<std::uint8_t> packet_;
  bool in_packet_ = false;
  bool escaped_ = false;
  bool framing_error_ = false;
};

}  // namespace rudix::flash
