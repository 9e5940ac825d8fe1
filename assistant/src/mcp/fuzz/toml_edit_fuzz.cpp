// The TOML editor on arbitrary text: it must never crash, and whatever it returns must be
// TOML that toml++ reads, with our entry installed or gone as asked.
#include "edit_checks.h"
#include "rudix/mcp/toml_edit.h"

namespace {

using rudix::mcp::Json;
using namespace rudix::mcp::fuzz;

const Json& wanted() {
  static const Json e = Json::parse(R"({"command":"/h/bin/tapline","args":["mcp"],
                                        "env":{"PATH":"/h/bin","A.B":"\u00e9\n"}})");
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = editable_text(data, size);
  if (!text) return 0;

  auto added = rudix::mcp::toml::edit(*text, wanted());
  if (added.ok()) {
    check_installed(rudix::mcp::toml::entry(*added), wanted());
    auto removedAgain = rudix::mcp::toml::edit(*added, std::nullopt);
    if (removedAgain.ok()) check_removed(rudix::mcp::toml::entry(*removedAgain));
  }
  auto removed = rudix::mcp::toml::edit(*text, std::nullopt);
  if (removed.ok()) check_removed(rudix::mcp::toml::entry(*removed));
  return 0;
}
