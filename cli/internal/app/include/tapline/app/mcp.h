#pragma once
// `tapline mcp`: a Model Context Protocol server on standard input and output.
// JSON-RPC 2.0, one message per line, handled strictly one after another. Nine
// tools become daemon requests; six read and write the agent home's records.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "tapline/daemon/client.h"
#include "tapline/daemon/protocol.h"

namespace tapline::app {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kInstructions =
    "Drives a real iPhone through a Tapline board. Loop: screenshot, decide, one action, "
    "screenshot again.";
// Claude clients refuse images over 2000 px once a conversation holds several,
// and their models shrink anything over 1568 px anyway.
inline constexpr long long kMcpMaxSize = 1568;
inline constexpr size_t kMcpReadBuffer = 1 << 20;

// The JSON-RPC error codes used.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// Every tool the server offers: the daemon tools, then the local tools.
const base::OrderedJson& mcpTools();

// The largest side of MCP screenshots: TAPLINE_MCP_MAX_SIZE when it is a whole
// number >= 0 (0: full size), else 1568.
long long mcpMaxSize();

// memory_recall's limit: the "limit" argument when it is a positive number, else 5.
long long recallLimit(const base::Json& args);

// A tool's outcome as the client sees it.
struct ToolResult {
  base::OrderedJson content = base::OrderedJson::array();
  bool isError = false;

  static ToolResult text(const std::string& text, bool isError = false);
  base::OrderedJson ToJson() const;
};

// The intent and memory tools (intent_list, intent_show, intent_save,
// memory_recall, memory_add) on the agent home; their data or the store's error.
base::Result<base::OrderedJson> callRecords(const std::string& home, const std::string& name,
                                            const base::Json& args);

class McpServer {
 public:
  std::string home;  // the agent home
  std::string version;
  long long maxSize = kMcpMaxSize;
  // Sends one daemon request (Client::Call in the program).
  std::function<base::Result<std::string>(const daemon::Request&)> call;

  // Reads messages from inFd until end of input, writing replies to out.
  void Serve(int inFd, std::ostream& out);
  // One line in, the reply line out (without newline), or nothing for a notification.
  std::optional<std::string> handle(std::string_view line);

  ToolResult callTool(const std::string& name, const base::Json& args);

 private:
  std::optional<ToolResult> callLocal(const std::string& name, const base::Json& args);
  std::optional<daemon::Request> daemonRequest(const std::string& name,
                                               const base::Json& args) const;
};

}  // namespace tapline::app
