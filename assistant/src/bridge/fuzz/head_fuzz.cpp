// Request heads come from anything that can reach the bridge's port. Any bytes must
// parse or be refused without harm, and only the exact token may reach the commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access.h"
#include "intake.h"

namespace {
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto head = rudix::bridge::parse_head(text);
  if (!head) return 0;
  rudix::bridge::Gatekeeper gate("127.0.0.1:8123", "http://127.0.0.1:8123", std::string(kToken),
                                 "fedcba9876543210fedcba9876543210");
  const auto& c = head->credentials;
  auto verdict = gate.admit(c);
  if (verdict.grant == rudix::bridge::Grant::Everything && c.token != kToken) std::abort();
  if (rudix::bridge::permits(verdict.grant, c.method, c.path) &&
      rudix::bridge::is_api_path(c.path) && c.path != rudix::bridge::kSessionPath &&
      c.token != kToken)
    std::abort();
  return 0;
}
