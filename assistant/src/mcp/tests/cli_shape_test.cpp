/*
 * Tests that the MCP entry this program wants for Claude Code is the one that client's own command
 * line would write. confirm_cli_shape() runs a given tool in a scratch home, has it add the entry,
 * and holds the .claude.json left there against the wanted one. The CliShape tests put a shell
 * script in the tool's place, which can record what it was given, write a chosen entry, fail or
 * hang. The RealClaude tests start the pinned tool itself, and the last of them compares the
 * outcome of apply() with a run by hand.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "fixtures.h"
#include "rudix/mcp/registry.h"

namespace rudix::mcp {
namespace {

using error::ErrorKind;
using testing::TempHome;

// The env keys stand in the order in which the first test expects the --env arguments, so
// reordering them here breaks that test.
const Json kWanted = Json::parse(R"({"command":"/h/.rudix-assistant/bin/tapline","args":["mcp"],
  "env":{"TAPLINE_HOME":"/h/.rudix-assistant/agent","PATH":"/h/.rudix-assistant/bin",
         "TAPLINE_SCREEN":"airplay","TAPLINE_DEVICE":"a1b2c3d4e5f6"},"type":"stdio"})");

// The file gets its execute bits only after it is written, since the tool is started by path.
// Writing the same name again replaces the body, which the case loop below relies on.
fs::path write_script(const TempHome& home, const std::string& name, const std::string& body) {
  home.write(name, "#!/bin/sh\n" + body);
  ::chmod((home / name).c_str(), 0755);
  return home / name;
}

// A default-constructed iterator marks the end, so equality means there is no first entry. A
// missing folder throws instead of counting as empty.
bool folder_empty(const fs::path& p) {
  return fs::directory_iterator(p) == fs::directory_iterator();
}

TEST(CliShape, RunsTheToolWithAClearedEnvironmentAndExactArguments) {
  TempHome home;
  // A folder of its own, because the script and its record lie in the home and would make the
  // emptiness check fail.
  home.mkdir("scratch-parent");
  // Records what it was given, then writes the expected entry the way the tool would.
  std::string record = (home / "seen.txt").string();
  // The record path is spliced in as an absolute path, since the script runs inside the scratch
  // folder and gets none of the test's variables. $HOME is left for the shell to expand, so the
  // entry lands in whatever home the tool was given.
  fs::path tool = write_script(
      home, "claude",
      "{ pwd; env | sort; for a in \"$@\"; do echo \"arg:$a\"; done; } > " + record + "\n" +
          "printf '%s' '{\"mcpServers\":{\"rudix-assistant\":" + kWanted.dump() +
          "}}' > \"$HOME/.claude.json\"\n");
  ASSERT_TRUE(confirm_cli_shape(tool, kWanted, home / "scratch-parent").ok());
  EXPECT_TRUE(folder_empty(home / "scratch-parent"));  // scratch removed

  // pwd ran first, so the text up to the first newline is the scratch folder, here ".tmp" plus six
  // more characters, ten in all.
  std::string seen = *home.read("seen.txt");
  std::string scratch = seen.substr(0, seen.find('\n'));
  EXPECT_EQ(fs::path(scratch).parent_path(), home / "scratch-parent");
  EXPECT_EQ(fs::path(scratch).filename().string().rfind(".tmp", 0), 0u);
  EXPECT_EQ(fs::path(scratch).filename().string().size(), 10u);
  // The newlines on both sides force a whole-line match: "arg:PATH=/h/.rudix-assistant/bin" can't
  // pass for the PATH variable. The pwd line guarantees a newline before the first variable too.
  for (const std::string& line :
       {"HOME=" + scratch, "USERPROFILE=" + scratch, "TMPDIR=" + scratch, "TMP=" + scratch,
        "TEMP=" + scratch, std::string("PATH=/usr/bin:/bin"), "XDG_CONFIG_HOME=" + scratch + "/xdg",
        "APPDATA=" + scratch + "/roaming", "LOCALAPPDATA=" + scratch + "/local",
        std::string("CLAUDE_CODE_SIMPLE=1"), std::string("DISABLE_AUTOUPDATER=1"),
        std::string("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1")}) {
    EXPECT_NE(seen.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // One unbroken string, so a changed order or an extra argument in between fails as well.
  EXPECT_NE(seen.find("arg:mcp\narg:add\narg:--scope\narg:user\narg:--transport\narg:stdio\n"
                      "arg:rudix-assistant\narg:--env\narg:TAPLINE_HOME=/h/.rudix-assistant/agent\n"
                      "arg:--env\narg:PATH=/h/.rudix-assistant/bin\narg:--env\n"
                      "arg:TAPLINE_SCREEN=airplay\narg:--env\narg:TAPLINE_DEVICE=a1b2c3d4e5f6\n"
                      "arg:--\narg:/h/.rudix-assistant/bin/tapline\narg:mcp\n"),
            std::string::npos)
      << seen;
  // Nothing of the test's own environment leaks through.
  EXPECT_EQ(seen.find("GTEST"), std::string::npos);
}

TEST(CliShape, FailsWhenTheToolDisagreesFailsHangsOrIsMissing) {
  TempHome home;
  Json other = kWanted;
  other["args"] = Json::array({"serve"});
  struct Case {
    const char* name;
    std::string body;
  };
  // The "failure exit" script writes the right entry and then exits with 3, which shows that a
  // matching file is not enough. In "hangs", exec turns the shell into the sleep, so no second
  // process is left to outlive it.
  for (const Case& c : {
           Case{"different entry", "printf '%s' '{\"mcpServers\":{\"rudix-assistant\":" +
                                       other.dump() + "}}' > \"$HOME/.claude.json\"\n"},
           Case{"no entry", "printf '{}' > \"$HOME/.claude.json\"\n"},
           Case{"no file", "exit 0\n"},
           Case{"failure exit", "printf '%s' '{\"mcpServers\":{\"rudix-assistant\":" +
                                    kWanted.dump() + "}}' > \"$HOME/.claude.json\"; exit 3\n"},
           Case{"hangs", "exec sleep 30\n"},
       }) {
    SCOPED_TRACE(c.name);
    fs::path tool = write_script(home, "claude", c.body);
    // Half a second is far below the script's 30, so the hanging case can end only through the
    // time limit. Scratch folders go straight into the home here, where the loop at the end looks
    // for them.
    auto r = confirm_cli_shape(tool, kWanted, home.path(), std::chrono::milliseconds(500));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ConfigWriteFailed);
  }
  auto missing = confirm_cli_shape(home / "no-such-claude", kWanted, home.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::ConfigWriteFailed);

  // The tool is missing here too, yet the error kind differs from the one above: a malformed env
  // is reported ahead of a tool that can't be run.
  Json badEnv = kWanted;
  badEnv["env"] = "not an object";
  EXPECT_EQ(confirm_cli_shape(home / "no-such-claude", badEnv, home.path()).error().kind,
            ErrorKind::ConfigUnparseable);
  // No scratch folder is left behind by any of these.
  for (const auto& e : fs::directory_iterator(home.path())) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  }
}

// The real Claude Code tool, pinned in tests/tools by scripts/setup.
class RealClaude : public ::testing::Test {
 protected:
  // A skip raised in SetUp() keeps the test body from running, so a machine without the tool
  // reports a skip and not a failure.
  void SetUp() override {
    if (::access(RUDIX_TEST_CLAUDE, X_OK) != 0)
      GTEST_SKIP() << "Claude Code not installed at " << RUDIX_TEST_CLAUDE
                   << " (run scripts/setup)";
  }
};

TEST_F(RealClaude, ConfirmsTheEntryWeWrite) {
  TempHome home;
  // With a board selected the wanted entry also carries TAPLINE_DEVICE, so the real tool is tried
  // with that variable as well.
  home.write(".rudix-assistant/agent/selected-board", "a1b2c3d4e5f6\n");
  Mcp mcp = home.registry();
  Json want = desired(mcp, ClientId::ClaudeCode);
  EXPECT_TRUE(confirm_cli_shape(RUDIX_TEST_CLAUDE, want, home.path()).ok());

  Json changed = want;
  changed["args"] = Json::array({"mcp", "--extra"});
  EXPECT_FALSE(confirm_cli_shape(RUDIX_TEST_CLAUDE, changed, home.path()).ok());
}

TEST_F(RealClaude, ApplyWithTheToolWritesWhatTheToolItselfWrites) {
  TempHome home;
  home.write(".claude.json", "{\"numStartups\": 1}\n");
  Mcp mcp = home.registry();
  // Set before preview() and apply(), as the "cli" method expected below depends on it.
  mcp.claudeCli = RUDIX_TEST_CLAUDE;
  auto rows = preview(mcp, {ClientId::ClaudeCode});
  EXPECT_EQ(rows[0].method, "cli");
  auto applied = rudix::mcp::apply(mcp, {ClientId::ClaudeCode});
  ASSERT_TRUE(applied.ok());
  ASSERT_TRUE(applied->front().ok);
  auto ours = entry(*home.read(".claude.json"));
  ASSERT_TRUE(ours.ok() && ours->has_value());

  // The tool run by hand in its own scratch home, offline.
  TempHome scratch;
  Json want = desired(mcp, ClientId::ClaudeCode);
  std::vector<std::string> args = {"mcp",         "add",   "--scope",        "user",
                                   "--transport", "stdio", "rudix-assistant"};
  for (auto it = want["env"].begin(); it != want["env"].end(); ++it) {
    args.push_back("--env");
    args.push_back(it.key() + "=" + it.value().get<std::string>());
  }
  // Everything after "--" belongs to the server's command and not to the tool's options. The
  // literal "mcp" repeats the entry's args, so the two must change together.
  args.insert(args.end(), {"--", want["command"].get<std::string>(), "mcp"});
  base::proc::Options opts;
  opts.pipeStdin = false;
  // HOME decides where the tool writes, and the file is read back from that same scratch home
  // below.
  opts.env = std::map<std::string, std::string>{{"HOME", scratch.path().string()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"DISABLE_AUTOUPDATER", "1"},
                                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  auto out = base::proc::run(base::Context::background(), RUDIX_TEST_CLAUDE, args, "",
                             std::chrono::seconds(30), opts);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->exitCode, 0) << out->err;
  auto theirs = entry(*scratch.read(".claude.json"));
  ASSERT_TRUE(theirs.ok() && theirs->has_value());
  // The first star unwraps the result and the second the optional inside it; both were asserted
  // above.
  EXPECT_TRUE(same_value(**ours, **theirs)) << (*ours)->dump() << "\n" << (*theirs)->dump();
}

}  // namespace
}  // namespace rudix::mcp
