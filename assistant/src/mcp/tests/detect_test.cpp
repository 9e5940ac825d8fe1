/*
 * Tests how clients are found on a machine and which entry each of them should get. Each test
 * works in a TempHome, lays out the files, folders or links it needs, and puts its questions to an
 * Mcp that comes from home.registry() or from system() with a described Machine. desired() yields
 * the entry, installed() looks for traces of a client, and detect() joins such findings into one
 * row per client. Several tests change the home between calls and expect the next answer to
 * follow.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "rudix/mcp/registry.h"
#include "rudix/state/local_state.h"

namespace rudix::mcp {
namespace {

using testing::TempHome;

// A macOS machine rooted in the temporary home: app folders and extra bin folders below it.
Machine mac_machine(const TempHome& home, std::string pathEnv) {
  Machine m{std::move(pathEnv), macos_places()};
  // Drops the app locations that macos_places() brings along, so an app installed on the
  // developer's own machine can't change a result.
  m.places.apps.clear();
  for (ClientId id : {ClientId::Cursor, ClientId::ClaudeDesktop, ClientId::Codex}) {
    std::string app = id == ClientId::Cursor          ? "Cursor.app"
                      : id == ClientId::ClaudeDesktop ? "Claude.app"
                                                      : "Codex.app";
    // Only the place is listed here; a test that wants the app present has to create the folder
    // itself.
    m.places.apps.push_back({id, home / "Applications" / app});
  }
  m.places.extraBins = {fs::path(".local/bin"), home / "brew/bin"};
  return m;
}

TEST(Detect, SelectedBoardFileRules) {
  struct Case {
    const char* name;
    std::string content;
    bool link;
    std::optional<std::string> device;
  };
  // The 17-byte case is two spaces, twelve digits and three newlines: it holds a valid id but is
  // still turned down. "not hex" has the right length and fails on its last letter alone. The
  // accepted id keeps its capital A.
  for (const Case& c : {
           Case{"12 digits and a newline (13 bytes)", "A1b2c3d4e5f6\n", false, "A1b2c3d4e5f6"},
           Case{"17 bytes", "  a1b2c3d4e5f6\n\n\n", false, std::nullopt},
           Case{"11 digits", "a1b2c3d4e5f\n", false, std::nullopt},
           Case{"not hex", "a1b2c3d4e5fg", false, std::nullopt},
           Case{"a link to a valid file", "a1b2c3d4e5f6", true, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    TempHome home;
    fs::path rel = ".rudix-assistant/agent/selected-board";
    if (c.link) {
      home.write("elsewhere", c.content);
      // The link's parent folder has to exist before the link can be created.
      home.mkdir(rel.parent_path());
      fs::create_symlink(home / "elsewhere", home / rel);
    } else {
      home.write(rel, c.content);
    }
    Json d = desired(home.registry(), ClientId::Cursor);
    if (c.device) {
      EXPECT_EQ(d["env"]["TAPLINE_DEVICE"], *c.device);
    } else {
      // A file that is turned down leaves the key out altogether; it gives neither an empty value
      // nor an error.
      EXPECT_FALSE(d["env"].contains("TAPLINE_DEVICE"));
    }
  }
}

TEST(Detect, DesiredEntryShape) {
  TempHome home;
  Mcp mcp = home.registry();
  std::string own = (home / ".rudix-assistant").string();
  Json cursor = desired(mcp, ClientId::Cursor);
  // Comparing the dumped text makes key order count: command, args, env. In the initializer,
  // {"mcp"} becomes an array of one, while the list of key and value pairs under "env" becomes an
  // object.
  EXPECT_EQ(cursor.dump(), Json({{"command", own + "/bin/tapline"},
                                 {"args", {"mcp"}},
                                 {"env",
                                  {{"TAPLINE_HOME", own + "/agent"},
                                   {"PATH", own + "/bin"},
                                   {"TAPLINE_SCREEN", "airplay"}}}})
                               .dump());
  Json claude = desired(mcp, ClientId::ClaudeCode);
  EXPECT_EQ(claude["type"], "stdio");
  // Json keeps insertion order, so the last key shows that "type" is added after the shared ones.
  EXPECT_EQ(std::prev(claude.end()).key(), "type");

  state::Progress android;
  android.phone = state::Phone::Android;
  // The same mcp is used before and after the save, so the phone is looked up on each desired()
  // call and not fixed when the registry is built.
  ASSERT_TRUE(state::LocalState(home.path()).save(android).ok());
  EXPECT_EQ(desired(mcp, ClientId::Codex)["env"]["TAPLINE_SCREEN"], "android");
}

TEST(Detect, ProgramsAndAppsOnTheMachine) {
  TempHome home;
  home.write("relbin/claude", "");
  home.write("brew/bin/claude", "");
  home.write("first/codex", "");
  home.mkdir("Applications/Cursor.app");
  // A relative PATH entry is skipped even when it holds a claude.
  Mcp mcp = system(home.path(), mac_machine(home, "relbin:" + (home / "first").string()));
  // "first" holds only codex, so claude has to come from the extra bin folders.
  EXPECT_EQ(mcp.claudeCli, home / "brew/bin/claude");
  EXPECT_EQ(mcp.detected,
            (std::set<ClientId>{ClientId::ClaudeCode, ClientId::Codex, ClientId::Cursor}));

  // relbin/claude still exists, but with an empty PATH nothing leads to it. Codex drops out too,
  // as "first" is no longer searched, and only the app folder is left to find.
  fs::remove(home / "brew/bin/claude");
  Mcp bare = system(home.path(), mac_machine(home, ""));
  EXPECT_FALSE(bare.claudeCli);
  EXPECT_EQ(bare.detected, std::set<ClientId>{ClientId::Cursor});
}

TEST(Detect, InstalledByConfigFolders) {
  TempHome home;
  Mcp mac = system(home.path(), mac_machine(home, ""));
  EXPECT_FALSE(installed(mac, ClientId::ClaudeDesktop, path(mac, ClientId::ClaudeDesktop)));
  // The client's folder is enough; the config file itself need not exist yet.
  home.mkdir("Library/Application Support/Claude");
  EXPECT_TRUE(installed(mac, ClientId::ClaudeDesktop, path(mac, ClientId::ClaudeDesktop)));

  // Claude Code's config file lies directly in the home, whose existence says nothing about the
  // client, so the .claude folder serves as the sign.
  EXPECT_FALSE(installed(mac, ClientId::ClaudeCode, path(mac, ClientId::ClaudeCode)));
  home.mkdir(".claude");
  EXPECT_TRUE(installed(mac, ClientId::ClaudeCode, path(mac, ClientId::ClaudeCode)));

  // On Linux Claude Desktop has no build: never installed, whatever folders exist.
  Mcp lin = system(home.path(), Machine{"", linux_places()});
  home.mkdir(".config/Claude");
  EXPECT_FALSE(installed(lin, ClientId::ClaudeDesktop, path(lin, ClientId::ClaudeDesktop)));
  EXPECT_FALSE(installed(lin, ClientId::Codex, path(lin, ClientId::Codex)));
  home.mkdir(".codex");
  EXPECT_TRUE(installed(lin, ClientId::Codex, path(lin, ClientId::Codex)));

  // A linked config folder (a dotfile manager's) still shows the client is there; the
  // link is refused when the file would be read or written. A dangling link shows nothing.
  TempHome other;
  fs::create_symlink(other / "missing", home / ".cursor");
  EXPECT_FALSE(installed(lin, ClientId::Cursor, path(lin, ClientId::Cursor)));
  fs::remove(home / ".cursor");
  fs::create_symlink(other.path(), home / ".cursor");
  EXPECT_TRUE(installed(lin, ClientId::Cursor, path(lin, ClientId::Cursor)));
  // The answer is the link itself, neither its target nor the config file below it. For Codex,
  // whose .codex is a real folder, it is empty.
  EXPECT_EQ(link_on_path(home.path(), path(lin, ClientId::Cursor)), home / ".cursor");
  EXPECT_FALSE(link_on_path(home.path(), path(lin, ClientId::Codex)));
}

TEST(Detect, ConnectedAndManaged) {
  TempHome home;
  Mcp mcp = home.registry();
  Json want = desired(mcp, ClientId::Cursor);
  // Same entry with its keys in another order counts as connected.
  Json reordered = Json::object();
  reordered["env"] = want["env"];
  reordered["args"] = want["args"];
  reordered["command"] = want["command"];
  home.write(".cursor/mcp.json", "{\"mcpServers\":{\"rudix-assistant\":" + reordered.dump() + "}}");
  home.write(".codex/config.toml", "broken = ");
  // This is Cursor's entry put into Claude Code's file, so it differs from the wanted one only by
  // the missing "type".
  home.write(".claude.json", "{\"mcpServers\":{\"rudix-assistant\":" + want.dump() + "}}");

  auto rows = detect(mcp);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 4u);
  // Rows come in a fixed order: Claude Code, Claude Desktop, Codex, Cursor. This entry was written
  // straight into the file and not through apply(), so it is connected but not managed.
  EXPECT_EQ(to_json((*rows)[3]).dump(), Json({{"id", "cursor"},
                                              {"name", "Cursor"},
                                              {"installed", true},
                                              {"configPath", (home / ".cursor/mcp.json").string()},
                                              {"connected", true},
                                              {"managed", false}})
                                            .dump());
  EXPECT_FALSE((*rows)[2].connected);  // unparseable Codex file: only "not connected"
  EXPECT_FALSE((*rows)[0].connected);  // no "type" in Claude Code's entry
  EXPECT_EQ((*rows)[1].name, "Claude Desktop");

  // An unreadable backup index fails the whole call, whereas the broken Codex file above cost only
  // its own row.
  home.write(".rudix-assistant/backups/index.json", "not json");
  auto broken = detect(mcp);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, error::ErrorKind::ConfigWriteFailed);
}

TEST(Detect, Snippets) {
  TempHome home;
  Mcp mcp = home.registry();
  std::string generic = generic_snippet(mcp);
  // rfind() with position 0 can match only at the start, so this pins the opening lines and their
  // two-space indent.
  EXPECT_EQ(generic.rfind("{\n  \"mcpServers\": {\n    \"rudix-assistant\": {\n", 0), 0u);
  EXPECT_EQ(generic.find("\"type\""), std::string::npos);
  auto codex = snippet(ClientId::Codex, desired(mcp, ClientId::Codex));
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex->rfind("[mcp_servers.rudix-assistant]\ncommand = ", 0), 0u);
  // In TOML the variables get a table of their own, set off by a blank line from the command and
  // args.
  EXPECT_NE(codex->find("\n\n[mcp_servers.rudix-assistant.env]\nTAPLINE_HOME = "),
            std::string::npos);
  // Without an entry the snippet is an empty string, not an error.
  EXPECT_EQ(snippet(ClientId::Cursor, std::nullopt).value(), "");
}

}  // namespace
}  // namespace rudix::mcp
