// The stream carriers' frame parser on arbitrary bytes, fed in chunks whose sizes
// come from the input itself.
#include <cstdint>
#include <string_view>

#include "tapline/carrier/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::carrier;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FrameReader r;
  size_t total = 0;
  while (!in.empty()) {
    size_t chunk = 1 + static_cast<uint8_t>(in[0]) % 64;
    chunk = std::min(chunk, in.size());
    r.feed(in.substr(0, chunk));
    in.remove_prefix(chunk);
    while (auto f = r.next()) {
      total += f->size();
      if (!f->empty()) {
        auto wire = encodeFrame(*f);  // every frame read back re-encodes
        if (!wire.ok() || wire->size() != f->size() + 2) __builtin_trap();
      }
    }
  }
  if (total > size) __builtin_trap();
  return 0;
}
