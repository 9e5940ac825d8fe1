// Request lines come from any local client of the daemon socket, reply lines from
// whatever answers on it. Neither may crash the reader, and a request that reads
// must encode and read back to the same request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tapline/daemon/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::daemon;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = Request::Decode(text); req.ok()) {
    std::string line = req->Encode();
    auto again = Request::Decode(line);
    if (!again.ok() || again->Encode() != line) std::abort();
  }
  if (auto resp = Response::Decode(text); resp.ok()) {
    auto again = Response::Decode(resp->Encode());
    if (!again.ok() || again->Encode() != resp->Encode()) std::abort();
  }
  return 0;
}
