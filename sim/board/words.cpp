/*
 * Splits command texts without keeping state; the views cut returns point into the caller's text,
 * which must outlive them.
 */
#include "words.h"

#include "base/strings.h"

namespace sim::board {

std::pair<std::string_view, std::string_view> cut(std::string_view s) {
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

std::vector<long long> numbers(std::string_view args) {
  std::vector<long long> out;
  for (const auto& f : base::split(base::trimSpace(args), " ")) {
    // An empty field is skipped, not treated as a bad number.
    if (f.empty()) continue;
    auto n = base::parseInt(f);
    if (!n) return {};
    out.push_back(*n);
  }
  return out;
}

}  // namespace sim::board
