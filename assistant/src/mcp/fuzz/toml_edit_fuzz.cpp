// The TOML editor on arbitrary text: it must never crash, and whatever it returns must be
// TOML that toml++ reads, with our entry installed or gone as asked.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rudix/mcp/toml_edit.h"

namespace {

using rudix::mcp::Json;

const Json& wanted() {
  static const Json e = Json::parse(R"({"command":"/h/bin/tapline","args":["mcp"],
                                        "env":{"PATH":"/h/bin","A.B":"\u00e9\n"}})");
  return e;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!rudix::mcp::valid_utf8(text)) return 0;

  auto added = rudix::mcp::toml::edit(text, wanted());
  if (added.ok()) {
    auto back = rudix::mcp::toml::entry(*added);
    check(back.ok() && back->has_value() && rudix::mcp::same_value(**back, wanted()));
    auto removedAgain = rudix::mcp::toml::edit(*added, std::nullopt);
    if (removedAgain.ok()) {
      auto gone = rudix::mcp::toml::entry(*removedAgain);
      check(gone.ok() && !gone->has_value());
    }
  }
  auto removed = rudix::mcp::toml::edit(text, std::nullopt);
  if (removed.ok()) {
    auto gone = rudix::mcp::toml::entry(*removed);
    check(gone.ok() && !gone->has_value());
  }
  return 0;
}
