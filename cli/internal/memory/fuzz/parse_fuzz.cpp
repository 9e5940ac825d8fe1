// MEMORY.md comes from the phone app or from a user's editor. Whatever it holds,
// parsing must not crash, and what it reads must render and parse back the same
// entries, word for word.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tapline/memory/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::memory;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto entries = Parse(in, 1700000000);
  auto again = Parse(Render(entries), 1700000000);
  if (again != entries) std::abort();
  (void)Recall(entries, in.substr(0, 64), 5);
  (void)Sensitive(in);
  (void)TopicSlug(in.substr(0, 64));
  return 0;
}
