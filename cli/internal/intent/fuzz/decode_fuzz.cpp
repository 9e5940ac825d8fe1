// ".intent" files come from the phone app, from mail, from anywhere. Decoding must
// never crash, and whatever it accepts must encode and decode to the same items.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tapline/intent/intent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::intent;
  auto items = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!items.ok()) return 0;
  auto again = Decode(Encode(*items, "note"));
  if (!again.ok() || *again != *items) std::abort();
  return 0;
}
