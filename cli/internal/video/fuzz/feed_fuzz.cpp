// Chunks from the board are outside input: any byte sequence, cut anywhere.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tapline/video/chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tapline::video::Reassembler re;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Each chunk is preceded by one length byte; a zero length reports a loss.
  while (!in.empty()) {
    size_t n = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    if (n == 0) {
      re.Lost();
      continue;
    }
    n = n > in.size() ? in.size() : n;
    auto unit = re.Feed(in.substr(0, n));
    if (unit && unit->Data.size() > size) __builtin_trap();  // a unit only holds input bytes
    in.remove_prefix(n);
  }
  return 0;
}
