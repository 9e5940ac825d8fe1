// state.json comes from disk and the progress from the page: any bytes must either be
// refused or read back to a progress that writes and re-reads to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rudix/state/local_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto progress = rudix::state::parse_state_file(text);
  if (!progress) return 0;
  auto again = rudix::state::parse_state_file(rudix::state::state_file_text(*progress));
  if (!again || !(*again == *progress)) std::abort();
  return 0;
}
