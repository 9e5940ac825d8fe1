// README texts and checkpoint files come from outside: extraction and checkpoint reading
// must never crash, and whatever they accept must satisfy their own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rudix/links/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace rudix::links;
  if (auto link = iphone_link(text)) {
    if (iphone_link(*link) != link) std::abort();
  }
  if (auto link = android_link(text)) {
    auto tag = default_hosts().repository + "/releases/tag/android-app-";
    if (!link->starts_with(tag) || !valid_android_version(link->substr(tag.size()))) std::abort();
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (auto table = from_json(parsed)) {
    if (checkpoint_valid(*table) &&
        from_json(nlohmann::json::parse(to_json(*table).dump())) != table)
      std::abort();
  }
  unix_seconds(text);
  return 0;
}
