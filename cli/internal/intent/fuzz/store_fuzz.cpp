// intents.json is shared with the phone app's format and may be edited by hand.
// Reading must never crash, and whatever reads must write and read back to the
// same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tapline/intent/intent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::intent;
  auto intents = parseStore(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!intents.ok()) return 0;
  std::string text = encodeStore(*intents);
  auto again = parseStore(text);
  if (!again.ok() || encodeStore(*again) != text) std::abort();
  return 0;
}
