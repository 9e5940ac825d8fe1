// The JSON editor on arbitrary text: it must never crash, and whatever it returns must be
// JSON that a real parser reads, holding exactly the entry it was asked to install.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rudix/mcp/json_edit.h"

namespace {

using rudix::mcp::Json;

const Json& wanted() {
  static const Json e = Json::parse(R"({"command":"/h/bin/tapline","args":["mcp"],
                                        "env":{"PATH":"/h/bin","K":"\u00e9"}})");
  return e;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!rudix::mcp::valid_utf8(text)) return 0;  // callers reject such bytes before editing

  // The reference parser refuses some valid JSON (numbers beyond double range), so outputs are
  // held to it only when it read the input.
  const bool reference = !Json::parse(text, nullptr, false).is_discarded();
  auto added = rudix::mcp::edit(text, wanted());
  if (added.ok()) {
    if (reference) check(!Json::parse(*added, nullptr, false).is_discarded());
    auto back = rudix::mcp::entry(*added);
    check(back.ok() && back->has_value() && rudix::mcp::same_value(**back, wanted()));
  }
  auto removed = rudix::mcp::edit(text, std::nullopt);
  check(removed.ok() == added.ok());
  if (removed.ok()) {
    if (reference) check(!Json::parse(*removed, nullptr, false).is_discarded());
    auto gone = rudix::mcp::entry(*removed);
    check(gone.ok() && !gone->has_value());
  }
  return 0;
}
