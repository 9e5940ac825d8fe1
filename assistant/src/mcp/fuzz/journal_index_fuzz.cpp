// The backup journal's index.json lives on disk where anything may change it.
// Reading must never crash, and an index that reads must write and read back
// to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rudix/mcp/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rudix::mcp;
  auto index = parse_index(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!index.ok()) return 0;
  auto again = parse_index(index_text(*index));
  if (!again.ok() || !(*again == *index)) std::abort();
  return 0;
}
