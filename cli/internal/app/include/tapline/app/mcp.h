#pragma once
// `tapline mcp`: a Model Context Protocol server on standard input and output.
// JSON-RPC 2.0, one message per line. Tool calls run strictly one after another,
// while ping, the other requests and cancellations are taken as they come; a
// call that came with a progress token is told of how far typing has come. Nine
// tools become daemon requests; six read and write the agent home's records.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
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

// The intent and memory tools on the agent home; their data or the store's error.
base::Result<base::OrderedJson> intentListTool(const std::string& home, const base::Json& args);
base::Result<base::OrderedJson> intentShowTool(const std::string& home, const base::Json& args);
base::Result<base::OrderedJson> intentSaveTool(const std::string& home, const base::Json& args);
base::Result<base::OrderedJson> memoryRecallTool(const std::string& home, const base::Json& args);
base::Result<base::OrderedJson> memoryAddTool(const std::string& home, const base::Json& args);

// One tool: what tools/list shows of it, and how a call to it runs. A daemon
// tool has a verb; a local tool has a handler instead.
struct McpTool {
  std::string name;
  std::string description;
  base::OrderedJson properties;  // of the input schema, in the order listed
  std::vector<std::string> required;

  std::string verb;  // the daemon request it becomes; empty for a local tool
  // Copies the call's arguments into the request; nullptr when there are none to copy.
  void (*fill)(daemon::Request& req, const base::Json& args) = nullptr;
  // Whether the request names the MCP screenshot size, in whose pixels the
  // model sees pictures and gives coordinates.
  bool sized = true;
  // Turns the daemon's data into the result; nullptr: the data as JSON text.
  ToolResult (*shape)(const base::OrderedJson& data) = nullptr;

  base::Result<base::OrderedJson> (*local)(const std::string& home,
                                           const base::Json& args) = nullptr;

  // The entry of tools/list.
  base::OrderedJson ToJson() const;
};

// Every tool the server offers: the daemon tools, then the local tools.
const std::vector<McpTool>& mcpToolTable();
// The tool with that name; nullptr when there is none.
const McpTool* findMcpTool(const std::string& name);
// tools/list's array, made from the table.
const base::OrderedJson& mcpTools();

class McpServer {
 public:
  std::string home;  // the agent home
  std::string version;
  long long maxSize = kMcpMaxSize;
  // Sends one daemon request (Client::Call in the program); the context ends
  // when the client cancels the tool call. With a progress hook (the client sent
  // a progress token) the request asks the daemon for progress lines and each
  // goes to the hook.
  std::function<base::Result<std::string>(const base::Context&, const daemon::Request&,
                                          const daemon::ProgressFn&)>
      call;

  // Reads messages from inFd until end of input, writing replies to out. Tool
  // calls run on a thread of their own, one after another, in the order they
  // came; a call the client cancels (notifications/cancelled) is stopped, or
  // never started, and answered with nothing. At end of input the calls still
  // waiting are run before it returns.
  void Serve(int inFd, std::ostream& out);
  // One line in, the reply line out (without newline), or nothing for a notification.
  std::optional<std::string> handle(std::string_view line,
                                    const base::Context& ctx = base::Context::background());

  ToolResult callTool(const std::string& name, const base::Json& args);
  ToolResult callTool(const base::Context& ctx, const std::string& name, const base::Json& args);

 private:
  ToolResult callTool(const base::Context& ctx, const std::string& name, const base::Json& args,
                      const std::optional<base::OrderedJson>& progressToken);
  ToolResult callLocal(const McpTool& tool, const base::Json& args);
  ToolResult callDaemon(const base::Context& ctx, const McpTool& tool, const base::Json& args,
                        const std::optional<base::OrderedJson>& progressToken);
  // Sends notifications/progress for the tool call that holds that token.
  daemon::ProgressFn progressNotifier(const base::Context& ctx,
                                      const base::OrderedJson& token) const;

  // Writes a notification line while Serve runs; empty otherwise.
  std::function<void(const std::string&)> notify_;
  daemon::Request daemonRequest(const McpTool& tool, const base::Json& args) const;
};

}  // namespace tapline::app
