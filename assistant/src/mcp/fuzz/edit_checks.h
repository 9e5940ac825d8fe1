#pragma once
// What the config-file editors owe their callers, checked on whatever they return
// for arbitrary input; shared by the JSON and TOML fuzz drivers.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "rudix/mcp/json_edit.h"

namespace rudix::mcp::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// The fuzzer's bytes as text, or none when they are not UTF-8: callers reject such
// bytes before editing.
inline std::optional<std::string_view> editable_text(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// An entry read back from an edit's output holds exactly what was installed.
template <class Entry>
void check_installed(const Entry& back, const Json& wanted) {
  check(back.ok() && back->has_value() && same_value(**back, wanted));
}

// An entry read back from an edit's output is gone.
template <class Entry>
void check_removed(const Entry& back) {
  check(back.ok() && !back->has_value());
}

}  // namespace rudix::mcp::fuzz
