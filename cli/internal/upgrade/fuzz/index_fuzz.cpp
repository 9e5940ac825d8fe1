// versions.json comes from the network. Decoding must never crash, and an index
// that decodes names a latest version that parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tapline/upgrade/upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::upgrade;
  auto idx = DecodeIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (idx.ok() && !ParseVersion(idx->Latest)) std::abort();
  return 0;
}
