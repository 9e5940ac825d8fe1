// Where the clients live on Linux. Claude Desktop has no Linux build, so it is never
// reported installed here; its path is the one unofficial builds use, shown for reference.
#include "rudix/mcp/registry.h"

namespace rudix::mcp {

Places linux_places() {
  Places p;
  p.config = {fs::path(".claude.json"), fs::path(".config/Claude/claude_desktop_config.json"),
              fs::path(".codex/config.toml"), fs::path(".cursor/mcp.json")};
  p.available = {true, false, true, true};
  // Cursor's packages install a program folder; its AppImage is found through PATH or its
  // desktop entry is not a folder, so only the installed folders count.
  p.apps.push_back({ClientId::Cursor, fs::path("/opt/Cursor")});
  p.apps.push_back({ClientId::Cursor, fs::path("/usr/share/cursor")});
  p.apps.push_back({ClientId::Cursor, fs::path(".local/share/cursor")});
  p.extraBins = {fs::path(".local/bin"), fs::path("/opt/homebrew/bin"), fs::path("/usr/local/bin")};
  return p;
}

}  // namespace rudix::mcp
