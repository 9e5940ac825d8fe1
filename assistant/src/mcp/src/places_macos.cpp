// Where the clients live on macOS. Pure data: compiled on every platform so that the
// detection rules for the product's home platform are tested everywhere.
#include "rudix/mcp/registry.h"

namespace rudix::mcp {

Places macos_places() {
  Places p;
  p.config = {fs::path(".claude.json"),
              fs::path("Library/Application Support/Claude/claude_desktop_config.json"),
              fs::path(".codex/config.toml"), fs::path(".cursor/mcp.json")};
  p.available = {true, true, true, true};
  for (const fs::path& root : {fs::path("/Applications"), fs::path("Applications")}) {
    p.apps.push_back({ClientId::Cursor, root / "Cursor.app"});
    p.apps.push_back({ClientId::ClaudeDesktop, root / "Claude.app"});
    p.apps.push_back({ClientId::Codex, root / "Codex.app"});
  }
  p.extraBins = {fs::path(".local/bin"), fs::path("/opt/homebrew/bin"), fs::path("/usr/local/bin")};
  return p;
}

}  // namespace rudix::mcp
