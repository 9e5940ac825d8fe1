// Joining frames from notification values: arbitrary values (lengths taken from the
// input) must never yield a frame longer than the limit or more bytes than came in,
// and any frame cut by splitFrame must join back to itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "tapline/carrier/gatt_chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::carrier;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;

  // Round trip: the input itself as a frame, cut at a unit chosen by its first byte.
  size_t unit = 2 + static_cast<uint8_t>(in[0]) % 200;
  PieceJoiner back;
  int frames = 0;
  for (const auto& v : splitFrame(in, unit)) {
    if (v.size() > unit) __builtin_trap();
    if (back.add(v)) {
      frames++;
      if (back.take() != in) __builtin_trap();
    }
  }
  if (frames != 1 || back.pending() != 0) __builtin_trap();

  // Arbitrary values: each prefixed by its length byte.
  PieceJoiner j;
  size_t fed = 0, out = 0;
  while (!in.empty()) {
    size_t n = std::min<size_t>(static_cast<uint8_t>(in[0]), in.size() - 1);
    auto value = in.substr(1, n);
    in.remove_prefix(1 + n);
    fed += value.size();
    if (j.add(value)) {
      auto f = j.take();
      if (f.size() > kMaxJoinedFrame) __builtin_trap();
      out += f.size();
    }
    if (j.pending() > kMaxJoinedFrame) __builtin_trap();
  }
  if (out > fed) __builtin_trap();
  return 0;
}
