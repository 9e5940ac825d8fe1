#pragma once
#include <array>
#include <cstdint>

namespace sim {

inline constexpr int kGlyphCols = 5;
inline constexpr int kGlyphRows = 7;

// Row bits of a printable ASCII character (bit 4 = leftmost column); '?' for others.
const std::array<uint8_t, kGlyphRows>& glyph(char c);

}  // namespace sim
