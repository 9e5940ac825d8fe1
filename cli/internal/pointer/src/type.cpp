#include "base/strings.h"
#include "tapline/pointer/pointer.h"
#include "tapline/pointer/typeable.h"

namespace tapline::pointer {

base::Result<std::string> Pointer::Type(const base::Context& ctx, std::string_view text) {
  std::string t = Typeable(text);
  if (t.empty()) return base::Error(kNothingTypeable);
  // The board types words; spaces go as key presses so that each one counts,
  // two in a row included.
  auto words = base::split(t, " ");
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) TRY_STATUS(send(ctx, "key space"));
    if (!words[i].empty()) TRY_STATUS(send(ctx, "type " + words[i]));
  }
  return t;
}

}  // namespace tapline::pointer
