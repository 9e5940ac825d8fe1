// "tapline mcp": serves MCP on standard input and output until end of input.
#include <iostream>

#include "tapline/app/app.h"
#include "tapline/app/mcp.h"

namespace tapline::app {

int App::runMcp(const std::vector<std::string>&) {
  McpServer server;
  server.home = home;
  server.version = BuildVersion();
  server.maxSize = mcpMaxSize();
  server.call = [this](const base::Context& ctx, const daemon::Request& req,
                       const daemon::ProgressFn& onProgress) {
    return onProgress ? client.Call(req, ctx, onProgress) : client.Call(req, ctx);
  };
  server.Serve(inFd, *out);
  return 0;
}

}  // namespace tapline::app
