// `tapline skill install`: the agent skill document for Claude Code and Codex,
// and the commands that register the MCP server with them.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "tapline/app/app.h"

namespace tapline::app {

namespace {

constexpr mode_t kSkillDirMode = 0755;
constexpr mode_t kSkillFileMode = 0644;

base::Result<std::string> userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return base::Error("cannot find the home folder (HOME is not set)");
}

// Writes the skill as SKILL.md in home/sub/tapline; its path.
base::Result<std::string> writeSkill(const std::string& home, const std::string& sub) {
  std::string dir = base::joinPath(base::joinPath(home, sub), "tapline");
  TRY_STATUS(base::makeDirs(dir, kSkillDirMode));
  std::string path = base::joinPath(dir, "SKILL.md");
  TRY_STATUS(base::writeFileAtomic(path, kSkillText, kSkillFileMode));
  return path;
}

}  // namespace

int App::runSkill(const std::vector<std::string>& args) {
  auto fs = newFS();
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  if (pos->size() != 1 || (*pos)[0] != "install") return fail("usage: tapline skill install");
  auto home = userHome();
  if (!home.ok()) return fail(home.error().message());
  auto claude = writeSkill(*home, ".claude/skills");
  if (!claude.ok()) return fail(claude.error().message());
  // Codex reads skills from its own folder: the same document goes there too.
  auto codex = writeSkill(*home, ".codex/skills");
  if (!codex.ok()) return fail(codex.error().message());
  return printLine(base::okEnvelope(
      base::Json{{"claude", {{"mcp", "claude mcp add tapline -- tapline mcp"}, {"skill", *claude}}},
                 {"codex", {{"mcp", "codex mcp add tapline -- tapline mcp"}, {"skill", *codex}}}}));
}

}  // namespace tapline::app
