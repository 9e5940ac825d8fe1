// The JSON editor on arbitrary text: it must never crash, and whatever it returns must be
// JSON that a real parser reads, holding exactly the entry it was asked to install.
#include "edit_checks.h"

namespace {

using rudix::mcp::Json;
using namespace rudix::mcp::fuzz;

const Json& wanted() {
  static const Json e = Json::parse(R"({"command":"/h/bin/tapline","args":["mcp"],
                                        "env":{"PATH":"/h/bin","K":"\u00e9"}})");
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = editable_text(data, size);
  if (!text) return 0;

  // The reference parser refuses some valid JSON (numbers beyond double range), so outputs are
  // held to it only when it read the input.
  const bool reference = !Json::parse(*text, nullptr, false).is_discarded();
  auto added = rudix::mcp::edit(*text, wanted());
  if (added.ok()) {
    if (reference) check(!Json::parse(*added, nullptr, false).is_discarded());
    check_installed(rudix::mcp::entry(*added), wanted());
  }
  auto removed = rudix::mcp::edit(*text, std::nullopt);
  check(removed.ok() == added.ok());
  if (removed.ok()) {
    if (reference) check(!Json::parse(*removed, nullptr, false).is_discarded());
    check_removed(rudix::mcp::entry(*removed));
  }
  return 0;
}
