// JSON-RPC lines from an MCP client. The server must answer every line (or stay
// silent for a notification) with one line of JSON, whatever it holds. The tools
// reach a stand-in daemon that answers each request with the request itself, and
// the record tools a store in a temporary home.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "tapline/app/mcp.h"

namespace {

tapline::app::McpServer& server() {
  static tapline::app::McpServer* s = [] {
    auto* srv = new tapline::app::McpServer;
    srv->home = (std::filesystem::temp_directory_path() /
                 ("mcp_line_fuzz_" + std::to_string(::getpid())))
                    .string();
    std::filesystem::create_directories(srv->home);
    srv->version = "fuzz";
    srv->call = [](const base::Context&, const tapline::daemon::Request& req,
                   const tapline::daemon::ProgressFn&) -> base::Result<std::string> {
      return "{\"status\":\"ok\",\"data\":" + req.Encode() + "}\n";
    };
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto reply = server().handle(line);
  if (reply && (!base::parseJson(*reply) || reply->find('\n') != std::string::npos)) std::abort();
  return 0;
}
