#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "rudix/mcp/registry.h"
#include "rudix/mcp/toml_edit.h"

namespace rudix::mcp {
namespace {

using error::ErrorKind;
using testing::TempHome;

// The user's own Claude Code state, far more than MCP servers.
const std::string kClaudeState =
    "{\n  \"numStartups\": 42,\n  \"projects\": {\"/w\": {\"allowedTools\": []}},\n"
    "  \"mcpServers\": {\n    \"mine\": {\"command\": \"my-server\"}\n  }\n}\n";

std::size_t archived_count(const TempHome& home, std::string_view client) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(home / ".rudix-assistant/backups" / client, ec);
       !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

ApplyResult apply_one(Mcp& mcp, ClientId id) {
  auto r = rudix::mcp::apply(mcp, {id});
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->front()
                : ApplyResult{id, false, std::nullopt, error::fail(ErrorKind::Internal)};
}

ApplyResult preview_and_apply(Mcp& mcp, ClientId id) {
  auto rows = preview(mcp, {id});
  EXPECT_FALSE(rows.front().error) << error::to_json_text(*rows.front().error);
  return apply_one(mcp, id);
}

error::Status preview_and_restore(Mcp& mcp, ClientId id) {
  auto rows = preview_restore(mcp, {id});
  if (rows.front().error) return *rows.front().error;
  return restore_backup(mcp, id);
}

TEST(Registry, ApplyThenRestoreGivesBackTheExactFile) {
  TempHome home;
  home.write(".claude.json", kClaudeState);
  Mcp mcp = home.registry();

  auto rows = preview(mcp, {ClientId::ClaudeCode});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].method, "file");
  EXPECT_EQ(rows[0].before, "");
  EXPECT_NE(rows[0].after.find("\"rudix-assistant\""), std::string::npos);
  auto result = apply_one(mcp, ClientId::ClaudeCode);
  ASSERT_TRUE(result.ok);
  ASSERT_TRUE(result.backupPath);
  EXPECT_EQ(testing::slurp(*result.backupPath), kClaudeState);

  std::string now = *home.read(".claude.json");
  // Only an insertion right after the last server: the rest of the state is untouched.
  const std::size_t tail = std::string_view("\n  }\n}\n").size();
  EXPECT_EQ(now.substr(0, kClaudeState.size() - tail),
            kClaudeState.substr(0, kClaudeState.size() - tail));
  EXPECT_EQ(now.substr(now.size() - tail), kClaudeState.substr(kClaudeState.size() - tail));
  auto rowsNow = detect(mcp);
  ASSERT_TRUE(rowsNow.ok());
  EXPECT_TRUE((*rowsNow)[0].connected);
  EXPECT_TRUE((*rowsNow)[0].managed);

  auto restoreRows = preview_restore(mcp, {ClientId::ClaudeCode});
  ASSERT_FALSE(restoreRows[0].error);
  EXPECT_EQ(restoreRows[0].after, "");
  EXPECT_FALSE(restoreRows[0].removeFile);
  ASSERT_TRUE(restore_backup(mcp, ClientId::ClaudeCode).ok());
  EXPECT_EQ(home.read(".claude.json"), kClaudeState);
  auto after = detect(mcp);
  EXPECT_FALSE((*after)[0].managed);
}

TEST(Registry, ApplyNeedsAFreshPreviewAndReapplyingChangesNothing) {
  TempHome home;
  home.write(".cursor/mcp.json", "{}");
  Mcp mcp = home.registry();
  ASSERT_TRUE(preview_and_apply(mcp, ClientId::Cursor).ok);
  std::string written = *home.read(".cursor/mcp.json");

  // Without a new preview the second apply is refused.
  auto again = apply_one(mcp, ClientId::Cursor);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error->kind, ErrorKind::ConfigWriteFailed);

  // With one, it succeeds without writing and without a backup.
  std::size_t copies = archived_count(home, "cursor");
  auto same = preview_and_apply(mcp, ClientId::Cursor);
  EXPECT_TRUE(same.ok);
  EXPECT_FALSE(same.backupPath);
  EXPECT_EQ(home.read(".cursor/mcp.json"), written);
  EXPECT_EQ(archived_count(home, "cursor"), copies);
  EXPECT_EQ(to_json(same).dump(), R"({"clientId":"cursor","ok":true})");
}

TEST(Registry, FileChangedBetweenPreviewAndApplyIsRefused) {
  TempHome home;
  home.write(".cursor/mcp.json", "{}");
  Mcp mcp = home.registry();
  ASSERT_FALSE(preview(mcp, {ClientId::Cursor})[0].error);
  home.write(".cursor/mcp.json", "{\"user\": true}");
  auto r = apply_one(mcp, ClientId::Cursor);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error->kind, ErrorKind::ConfigWriteFailed);
  EXPECT_EQ(home.read(".cursor/mcp.json"), "{\"user\": true}");
  EXPECT_EQ(archived_count(home, "cursor"), 0u);
  EXPECT_EQ(
      to_json(r).dump(),
      R"({"clientId":"cursor","ok":false,"error":{"kind":"config_write_failed","detail":""}})");
}

TEST(Registry, UnparseableFileIsNeverOverwritten) {
  TempHome home;
  home.write(".cursor/mcp.json", "{broken");
  home.write(".codex/config.toml", "[mcp_servers\n");
  Mcp mcp = home.registry();
  auto rows = preview(mcp, {ClientId::Cursor, ClientId::Codex});
  for (const auto& row : rows) {
    ASSERT_TRUE(row.error);
    EXPECT_EQ(row.error->kind, ErrorKind::ConfigUnparseable);
    EXPECT_EQ(to_json(row)["error"]["kind"], "config_unparseable");
  }
  auto results = rudix::mcp::apply(mcp, {ClientId::Cursor, ClientId::Codex});
  ASSERT_TRUE(results.ok());
  for (const auto& r : *results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error->kind, ErrorKind::ConfigUnparseable);
  }
  EXPECT_EQ(home.read(".cursor/mcp.json"), "{broken");
  EXPECT_EQ(home.read(".codex/config.toml"), "[mcp_servers\n");
  // Bytes that are not UTF-8 are refused the same way.
  home.write(".cursor/mcp.json", "{\"a\": \"\xff\"}");
  EXPECT_EQ(preview(mcp, {ClientId::Cursor})[0].error->kind, ErrorKind::ConfigUnparseable);
}

// The preview row names the file (its path) and, in the error's detail, where in it the
// fault is and what it is, so the person can fix it by hand.
TEST(Registry, UnparseableFileTellsLineColumnAndWhat) {
  TempHome home;
  home.write(".cursor/mcp.json", "{\n  \"mcpServers\": {\n    \"a\": {},\n  }\n}\n");
  home.write(".codex/config.toml", "model = \"x\"\n[mcp_servers\n");
  home.write(".claude.json", "{\"name\": \"\xC3\xA9\xFF\"}");
  Mcp mcp = home.registry();
  auto rows = preview(mcp, {ClientId::Cursor, ClientId::Codex, ClientId::ClaudeCode});
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) ASSERT_TRUE(row.error);
  EXPECT_EQ(rows[0].path, (home / ".cursor/mcp.json").string());
  EXPECT_EQ(rows[0].error->detail, "line 4, column 3: trailing comma before '}'");
  EXPECT_EQ(to_json(rows[0])["error"]["detail"], "line 4, column 3: trailing comma before '}'");
  EXPECT_EQ(rows[1].error->detail.rfind("line 2, column ", 0), 0u) << rows[1].error->detail;
  EXPECT_EQ(rows[2].error->detail, "line 1, column 12: bytes that are not UTF-8");
  // Apply hands back the same explanation and writes nothing.
  auto results = rudix::mcp::apply(mcp, {ClientId::Cursor});
  ASSERT_TRUE(results.ok());
  EXPECT_EQ(results->front().error->detail, "line 4, column 3: trailing comma before '}'");
  EXPECT_EQ(home.read(".cursor/mcp.json"), "{\n  \"mcpServers\": {\n    \"a\": {},\n  }\n}\n");
}

// A Claude Code state file holding a surrogate escape on its own is valid JSON: it is
// registered, reported connected, and restored to the exact bytes.
TEST(Registry, LoneSurrogateInClaudeStateIsAcceptedAndKept) {
  TempHome home;
  const std::string state =
      "{\n  \"history\": [{\"display\": \"cut here \\ud83d\"}],\n  \"numStartups\": 3\n}\n";
  home.write(".claude.json", state);
  Mcp mcp = home.registry();
  auto rows = preview(mcp, {ClientId::ClaudeCode});
  ASSERT_FALSE(rows[0].error) << error::to_json_text(*rows[0].error);
  ASSERT_TRUE(apply_one(mcp, ClientId::ClaudeCode).ok);
  std::string written = *home.read(".claude.json");
  EXPECT_EQ(written.substr(0, state.find("\n}")), state.substr(0, state.find("\n}")));
  EXPECT_TRUE((*detect(mcp))[0].connected);
  ASSERT_TRUE(preview_and_restore(mcp, ClientId::ClaudeCode).ok());
  EXPECT_EQ(home.read(".claude.json"), state);
}

TEST(Registry, SymbolicLinksAnywhereOnThePathAreRefused) {
  for (bool linkFolder : {false, true}) {
    SCOPED_TRACE(linkFolder ? "linked folder" : "linked file");
    TempHome home;
    Mcp mcp = home.registry();
    home.write("real/mcp.json", "{}");
    fs::remove_all(home / ".cursor");
    if (linkFolder) {
      fs::create_symlink(home / "real", home / ".cursor");
    } else {
      home.mkdir(".cursor");
      fs::create_symlink(home / "real/mcp.json", home / ".cursor/mcp.json");
    }
    auto rows = preview(mcp, {ClientId::Cursor});
    ASSERT_TRUE(rows[0].error);
    EXPECT_EQ(rows[0].error->kind, ErrorKind::ConfigWriteFailed);
    // The row names the link, so the page can say why instead of "the file changed".
    fs::path link = linkFolder ? home / ".cursor" : home / ".cursor/mcp.json";
    EXPECT_EQ(rows[0].link, link.string());
    EXPECT_EQ(to_json(rows[0])["link"], link.string());
    EXPECT_FALSE(rows[0].after.empty());  // the snippet to add by hand
    auto r = apply_one(mcp, ClientId::Cursor);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error->kind, ErrorKind::ConfigWriteFailed);
    EXPECT_EQ(home.read("real/mcp.json"), "{}");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A dotfile manager links the clients' files and folders into the home. Found only by
// those files (no program on the search path), the clients are still reported installed;
// the link is then refused by name, never followed for a write.
TEST(Registry, LinkedConfigKeepsTheClientDetected) {
  TempHome home;
  home.write("dotfiles/claude.json", "{\"numStartups\": 1}");
  home.write("dotfiles/codex/config.toml", "# mine\n");
  fs::create_symlink(home / "dotfiles/claude.json", home / ".claude.json");
  fs::create_symlink(home / "dotfiles/codex", home / ".codex");
  Mcp mcp = system(home.path(), Machine{"", linux_places()});
  ASSERT_TRUE(mcp.detected.empty());
  auto rows = detect(mcp);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE((*rows)[0].installed);   // Claude Code
  EXPECT_TRUE((*rows)[2].installed);   // Codex
  EXPECT_FALSE((*rows)[3].installed);  // Cursor: nothing there at all

  auto patches = preview(mcp, {ClientId::ClaudeCode, ClientId::Codex});
  EXPECT_EQ(patches[0].link, (home / ".claude.json").string());
  EXPECT_EQ(patches[1].link, (home / ".codex").string());
  for (const auto& p : patches) {
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->kind, ErrorKind::ConfigWriteFailed);
  }
  auto results = rudix::mcp::apply(mcp, {ClientId::ClaudeCode, ClientId::Codex});
  ASSERT_TRUE(results.ok());
  for (const auto& r : *results) EXPECT_FALSE(r.ok);
  EXPECT_EQ(home.read("dotfiles/claude.json"), "{\"numStartups\": 1}");
  EXPECT_EQ(home.read("dotfiles/codex/config.toml"), "# mine\n");
  EXPECT_FALSE((*detect(mcp))[0].managed);
}

// A client installed but never run has not made its folder yet. Apply makes the folder and
// the file the way the client's own tool does (folder 0777 less the umask, file 0600).
TEST(Registry, FreshInstallWithoutItsFolderGetsFolderAndFile) {
  TempHome home;
  home.write("bin/codex", "");
  home.write("bin/cursor", "");
  Mcp mcp = system(home.path(), Machine{(home / "bin").string(), linux_places()});
  ASSERT_TRUE(mcp.detected.count(ClientId::Codex) && mcp.detected.count(ClientId::Cursor));
  std::vector<ClientId> clients = {ClientId::Codex, ClientId::Cursor};
  auto rows = preview(mcp, clients);
  for (const auto& row : rows) {
    ASSERT_FALSE(row.error) << error::to_json_text(*row.error);
    EXPECT_EQ(row.before, "");
  }
  auto results = rudix::mcp::apply(mcp, clients);
  ASSERT_TRUE(results.ok());
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& r : *results) {
    ASSERT_TRUE(r.ok) << error::to_json_text(*r.error);
    EXPECT_FALSE(r.backupPath);  // there was nothing to back up
  }
  for (const char* rel : {".codex/config.toml", ".cursor/mcp.json"}) {
    SCOPED_TRACE(rel);
    struct stat file, folder;
    ASSERT_EQ(::stat((home / rel).c_str(), &file), 0);
    ASSERT_EQ(::stat((home / rel).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0777u & ~mask);
  }
  EXPECT_EQ(home.read(".codex/config.toml"),
            *snippet(ClientId::Codex, desired(mcp, ClientId::Codex)));
  auto after = detect(mcp);
  EXPECT_TRUE((*after)[2].connected && (*after)[2].managed);
  EXPECT_TRUE((*after)[3].connected && (*after)[3].managed);
  // Undo takes the files away again; the folders, like the clients' own, stay.
  ASSERT_TRUE(preview_and_restore(mcp, ClientId::Codex).ok());
  EXPECT_FALSE(fs::exists(home / ".codex/config.toml"));
  EXPECT_TRUE(fs::is_directory(home / ".codex"));
}

// A write refused at the last moment (the client changed its file meanwhile) leaves the
// journal as it was: the client is not reported managed for a change it never got.
TEST(Registry, FailedWriteRecordsNothing) {
  TempHome home;
  home.write(".cursor/mcp.json", "{}");
  Mcp mcp = home.registry();
  auto change_file_when_recorded = [&home](std::string_view stage) {
    if (stage == "recorded") home.write(".cursor/mcp.json", "{\"theirs\": 1}");
  };

  ASSERT_FALSE(preview(mcp, {ClientId::Cursor})[0].error);
  mcp.stageHook = change_file_when_recorded;
  auto first = apply_one(mcp, ClientId::Cursor);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error->kind, ErrorKind::ConfigWriteFailed);
  EXPECT_EQ(home.read(".cursor/mcp.json"), "{\"theirs\": 1}");
  EXPECT_FALSE((*detect(mcp))[3].managed);
  EXPECT_EQ(Journal::snapshot(home.path())->count(ClientId::Cursor), 0u);

  // With an earlier record, a failed re-apply puts that record back unchanged.
  mcp.stageHook = nullptr;
  ASSERT_TRUE(preview_and_apply(mcp, ClientId::Cursor).ok);
  Record before = Journal::snapshot(home.path())->at(ClientId::Cursor);
  home.write(".rudix-assistant/agent/selected-board", "0123456789ab\n");
  ASSERT_FALSE(preview(mcp, {ClientId::Cursor})[0].error);
  mcp.stageHook = change_file_when_recorded;
  EXPECT_FALSE(apply_one(mcp, ClientId::Cursor).ok);
  EXPECT_EQ(Journal::snapshot(home.path())->at(ClientId::Cursor), before);
}

// What a run that died in the middle of a write leaves is removed at the next start: our
// marked temporary copies next to the clients' files, temporary files and scratch homes in
// the journal folder. Other programs' files of the same shape stay.
TEST(Registry, LeftoversOfAnInterruptedRunAreRemovedAtStart) {
  TempHome home;
  Mcp mcp = home.registry();
  { ASSERT_TRUE(Journal::open(home.path()).ok()); }  // an earlier run used the journal
  const std::string big(2 << 20, 'x');
  std::vector<std::string> ours = {
      ".tmpAb12Cd.rudix-assistant",
      ".codex/.tmpZZ99zz.rudix-assistant",
      ".cursor/.tmpQQQQQQ.rudix-assistant",
      ".rudix-assistant/backups/.tmpIdx001.rudix-assistant",
      ".rudix-assistant/backups/claude-code/.tmpArc001.rudix-assistant",
      ".rudix-assistant/backups/.tmpScr001/.claude.json",  // a scratch home of the shape check
  };
  std::vector<std::string> theirs = {
      ".tmpAb12Cd",                    // another program's temporary file in the home
      ".codex/.tmpR5t6Y7",             // the client's own
      ".tmpAb12Cd.rudix-assistant-x",  // not our exact shape
      ".claude.json",
  };
  for (const auto& rel : ours) home.write(rel, big);
  for (const auto& rel : theirs) home.write(rel, "{}");
  home.mkdir(".tmpDir001.rudix-assistant/inside");  // a folder, which we never make there

  {
    // Another instance busy with the journal: nothing is touched now.
    auto busy = Journal::open(home.path());
    ASSERT_TRUE(busy.ok());
    sweep_leftovers(mcp);
    for (const auto& rel : ours) EXPECT_TRUE(fs::exists(home / rel)) << rel;
  }
  sweep_leftovers(mcp);
  for (const auto& rel : ours) EXPECT_FALSE(fs::exists(home / rel)) << rel;
  EXPECT_FALSE(fs::exists(home / ".rudix-assistant/backups/.tmpScr001"));
  for (const auto& rel : theirs) EXPECT_EQ(home.read(rel), "{}") << rel;
  EXPECT_TRUE(fs::exists(home / ".tmpDir001.rudix-assistant/inside"));
}

// Without any journal (never applied) the sweep creates nothing.
TEST(Registry, SweepWithoutAJournalCreatesNothing) {
  TempHome home;
  Mcp mcp = home.registry();
  sweep_leftovers(mcp);
  EXPECT_FALSE(fs::exists(home / ".rudix-assistant"));
}

TEST(Registry, NotInstalledClientIsReported) {
  TempHome home;
  Machine machine{"", linux_places()};
  Mcp mcp = system(home.path(), machine);
  auto rows = preview(mcp, {ClientId::Codex, ClientId::ClaudeDesktop});
  for (const auto& row : rows) {
    ASSERT_TRUE(row.error);
    EXPECT_EQ(row.error->kind, ErrorKind::ClientNotInstalled);
  }
  EXPECT_FALSE(fs::exists(home / ".codex"));
}

TEST(Registry, ReapplyAfterUserEditKeepsTheOriginalAndUndoKeepsTheEdit) {
  TempHome home;
  home.write(".claude.json", kClaudeState);
  Mcp mcp = home.registry();
  ASSERT_TRUE(preview_and_apply(mcp, ClientId::ClaudeCode).ok);
  auto first = Journal::snapshot(home.path())->at(ClientId::ClaudeCode);

  // The user changes something else; the wanted entry changes (another board).
  std::string edited = *home.read(".claude.json");
  edited.replace(edited.find("42"), 2, "43");
  home.write(".claude.json", edited);
  home.write(".rudix-assistant/agent/selected-board", "0123456789ab\n");
  ASSERT_TRUE(preview_and_apply(mcp, ClientId::ClaudeCode).ok);

  auto second = Journal::snapshot(home.path())->at(ClientId::ClaudeCode);
  EXPECT_EQ(second.filename, first.filename);
  EXPECT_EQ(second.original_sha, first.original_sha);
  EXPECT_EQ(second.preceding_sha, digest(edited));
  EXPECT_TRUE(second.keep_later_edits);
  EXPECT_EQ(second.installed_entry["env"]["TAPLINE_DEVICE"], "0123456789ab");

  ASSERT_TRUE(preview_and_restore(mcp, ClientId::ClaudeCode).ok());
  std::string expected = kClaudeState;
  expected.replace(expected.find("42"), 2, "43");
  EXPECT_EQ(home.read(".claude.json"), expected);
}

TEST(Registry, UndoAfterUserEditRemovesOnlyOurEntry) {
  TempHome home;
  home.write(".cursor/mcp.json", "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\"a\": {}}\n}");
  Mcp mcp = home.registry();
  ASSERT_TRUE(preview_and_apply(mcp, ClientId::Cursor).ok);
  std::string text = *home.read(".cursor/mcp.json");
  text.replace(text.find("dark"), 4, "light");
  home.write(".cursor/mcp.json", text);
  auto rows = preview_restore(mcp, {ClientId::Cursor});
  ASSERT_FALSE(rows[0].error);
  EXPECT_NE(rows[0].before.find("rudix-assistant"), std::string::npos);
  EXPECT_EQ(rows[0].after, "");
  ASSERT_TRUE(restore_backup(mcp, ClientId::Cursor).ok());
  EXPECT_EQ(home.read(".cursor/mcp.json"),
            "{\n  \"theme\": \"light\",\n  \"mcpServers\": {\"a\": {}}\n}");
}

TEST(Registry, RestoreOfAFileWeCreated) {
  for (bool userAddedServer : {false, true}) {
    SCOPED_TRACE(userAddedServer ? "user added a server" : "untouched");
    TempHome home;
    Mcp mcp = home.registry();
    ASSERT_TRUE(preview_and_apply(mcp, ClientId::Codex).ok);
    ASSERT_TRUE(home.read(".codex/config.toml"));
    if (userAddedServer) {
      home.write(".codex/config.toml",
                 *home.read(".codex/config.toml") + "\n[mcp_servers.theirs]\ncommand = \"t\"\n");
    }
    auto rows = preview_restore(mcp, {ClientId::Codex});
    ASSERT_FALSE(rows[0].error);
    EXPECT_EQ(rows[0].removeFile, !userAddedServer);
    EXPECT_EQ(to_json(rows[0]).contains("removeFile"), !userAddedServer);
    ASSERT_TRUE(restore_backup(mcp, ClientId::Codex).ok());
    auto left = home.read(".codex/config.toml");
    if (userAddedServer) {
      ASSERT_TRUE(left);
      auto entry = toml::entry(*left);
      ASSERT_TRUE(entry.ok());
      EXPECT_FALSE(entry->has_value());
      EXPECT_NE(left->find("[mcp_servers.theirs]"), std::string::npos);
    } else {
      EXPECT_FALSE(left);
    }
  }
}

TEST(Registry, RestoreRefusesWhenTheUserReplacedOurEntry) {
  TempHome home;
  home.write(".cursor/mcp.json", "{\"x\": 1}");
  Mcp mcp = home.registry();
  ASSERT_TRUE(preview_and_apply(mcp, ClientId::Cursor).ok);
  home.write(".cursor/mcp.json",
             "{\"x\": 2, \"mcpServers\": {\"rudix-assistant\": {\"command\": \"theirs\"}}}");
  auto rows = preview_restore(mcp, {ClientId::Cursor});
  ASSERT_TRUE(rows[0].error);
  EXPECT_EQ(rows[0].error->kind, ErrorKind::ConfigWriteFailed);
  EXPECT_FALSE(restore_backup(mcp, ClientId::Cursor).ok());
  EXPECT_EQ(home.read(".cursor/mcp.json"),
            "{\"x\": 2, \"mcpServers\": {\"rudix-assistant\": {\"command\": \"theirs\"}}}");
}

TEST(Registry, RestoreRefusesWhenTheFileChangedSinceItsPreview) {
  TempHome home;
  home.write(".cursor/mcp.json", "{}");
  Mcp mcp = home.registry();
  ASSERT_TRUE(preview_and_apply(mcp, ClientId::Cursor).ok);
  ASSERT_FALSE(preview_restore(mcp, {ClientId::Cursor})[0].error);
  std::string changed = *home.read(".cursor/mcp.json") + "\n";
  home.write(".cursor/mcp.json", changed);
  auto removed = rudix::mcp::remove(mcp, std::vector<ClientId>{ClientId::Cursor});
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->front().ok);
  EXPECT_EQ(home.read(".cursor/mcp.json"), changed);
  // Without a restore preview at all, too.
  EXPECT_FALSE(restore_backup(mcp, ClientId::Cursor).ok());
}

TEST(Registry, RemoveWithoutListUndoesEveryManagedClient) {
  TempHome home;
  home.write(".cursor/mcp.json", "{\"a\":1}");
  home.write(".codex/config.toml", "# mine\n");
  Mcp mcp = home.registry();
  auto rows = preview(mcp, {ClientId::Cursor, ClientId::Codex});
  auto applied = rudix::mcp::apply(mcp, {ClientId::Cursor, ClientId::Codex});
  ASSERT_TRUE(applied.ok());
  preview_restore(mcp, {ClientId::Cursor, ClientId::Codex});
  auto removed = rudix::mcp::remove(mcp, std::nullopt);
  ASSERT_TRUE(removed.ok());
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[0].clientId, ClientId::Codex);  // index order
  for (const auto& r : *removed) {
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.backupPath);
  }
  EXPECT_EQ(home.read(".cursor/mcp.json"), "{\"a\":1}");
  EXPECT_EQ(home.read(".codex/config.toml"), "# mine\n");
}

// Applies Claude Code's entry in a child process that is killed the moment the
// journal has saved its record, before the configuration file is written.
void killApplyOnceRecorded(TempHome& home) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Mcp mcp = home.registry();
    mcp.stageHook = [](std::string_view stage) {
      if (stage == "recorded") ::kill(::getpid(), SIGKILL);
    };
    preview(mcp, {ClientId::ClaudeCode});
    (void)rudix::mcp::apply(mcp, {ClientId::ClaudeCode});
    ::_exit(0);  // not reached when the hook fires
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The process dies after the journal saved its record and before the configuration file is
// written: the next run sees a consistent record and can undo.
TEST(Registry, KillBetweenIndexSaveAndConfigWriteLeavesARestorableState) {
  TempHome home;
  home.write(".claude.json", kClaudeState);
  ASSERT_NO_FATAL_FAILURE(killApplyOnceRecorded(home));

  EXPECT_EQ(home.read(".claude.json"), kClaudeState);
  Mcp next = home.registry();
  auto rows = detect(next);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE((*rows)[0].managed);
  EXPECT_FALSE((*rows)[0].connected);
  auto restoreRows = preview_restore(next, {ClientId::ClaudeCode});
  ASSERT_FALSE(restoreRows[0].error);
  ASSERT_TRUE(restore_backup(next, ClientId::ClaudeCode).ok());
  EXPECT_EQ(home.read(".claude.json"), kClaudeState);
  EXPECT_FALSE((*detect(next))[0].managed);
  // And a new apply goes through.
  EXPECT_TRUE(preview_and_apply(next, ClientId::ClaudeCode).ok);
}

// The same interruption, then a real start: the record names a file that still holds its
// original, so nothing of ours was written and the client is not reported managed.
TEST(Registry, RecordOfAWriteThatNeverHappenedIsDroppedAtNextStart) {
  TempHome home;
  home.write(".claude.json", kClaudeState);
  ASSERT_NO_FATAL_FAILURE(killApplyOnceRecorded(home));

  Mcp next = home.registry();
  ASSERT_TRUE((*detect(next))[0].managed);
  sweep_leftovers(next);
  EXPECT_FALSE((*detect(next))[0].managed);
  EXPECT_EQ(home.read(".claude.json"), kClaudeState);
  EXPECT_TRUE(preview_and_apply(next, ClientId::ClaudeCode).ok);
  EXPECT_TRUE((*detect(next))[0].managed);
  // A record whose file we did write is kept by the next start.
  sweep_leftovers(next);
  EXPECT_TRUE((*detect(next))[0].managed);
}

TEST(Registry, PreviewRowShape) {
  TempHome home;
  Mcp mcp = home.registry();
  mcp.claudeCli = home / "bin/claude";
  auto rows = preview(mcp, {ClientId::ClaudeCode, ClientId::Cursor});
  Json j = to_json(rows[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "path", "before", "after", "method"}));
  EXPECT_EQ(j["method"], "cli");
  EXPECT_EQ(to_json(rows[1])["method"], "file");
}

}  // namespace
}  // namespace rudix::mcp
