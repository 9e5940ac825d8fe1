// Event log lines are read back from files anyone could have edited.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rudix/diag/diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto e = rudix::diag::parse_event(line)) {
    // What was accepted is written back in the object form and reads the same.
    if (rudix::diag::parse_event(rudix::diag::event_line(*e)) != e) std::abort();
  }
  return 0;
}
