/*
 * Exercises replacing a file only while it still holds the expected bytes, and the journal that
 * archives a client's original configuration and keeps its digests in an index on disk. Tests open
 * a journal on a temporary home, record, prune or forget, and then judge the result from a
 * snapshot, the folder listing or the returned error. An open journal holds a lock until it is
 * destroyed, so a test that opens the same home again must first let the earlier journal go.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "rudix/mcp/journal.h"

namespace rudix::mcp {
namespace {

using error::ErrorKind;
using testing::TempHome;

// Sorts the names because directory iteration has no defined order. A folder that cannot be opened
// gives an empty list, since the error code form yields an end iterator instead of throwing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Atomic, ReplacesOnlyWhenTheExpectedBytesAreThere) {
  TempHome home;
  fs::path file = home / "f.json";
  struct Case {
    const char* name;
    std::optional<std::string> present;   // file content before (none: missing)
    std::optional<std::string> expected;  // what the caller expects
    bool ok;
  };
  for (const Case& c : {
           Case{"expected content present", "old", "old", true},
           Case{"content changed meanwhile", "other", "old", false},
           Case{"target deleted although expected", std::nullopt, "old", false},
           Case{"target exists although none expected", "old", std::nullopt, false},
           Case{"new file", std::nullopt, std::nullopt, true},
       }) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; removing a file that is not there is no error.
    fs::remove(file);
    if (c.present) home.write("f.json", *c.present);
    auto r = atomic(file, "new", c.expected);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::ConfigWriteFailed);
      EXPECT_TRUE(r.error().detail.empty());
    }
    // A refusal must leave the earlier state: "other" stays "other", and a deleted target is not
    // created again, so read gives none just like c.present.
    EXPECT_EQ(home.read("f.json"), c.ok ? std::optional<std::string>("new") : c.present);
    // No temporary file is ever left behind.
    std::vector<std::string> expectedNames;
    // Only the case of the deleted target ends with an empty folder; in the other four the file
    // was there before or has just been written.
    if (c.present || c.ok) expectedNames.push_back("f.json");
    EXPECT_EQ(names_in(home.path()), expectedNames);
  }
}

TEST(Atomic, KeepsTheTargetsPermissionsAndRefusesALinkedTarget) {
  TempHome home;
  home.write("f", "a");
  ::chmod((home / "f").c_str(), 0640);
  ASSERT_TRUE(atomic(home / "f", "b", "a").ok());
  struct stat st;
  ASSERT_EQ(::stat((home / "f").c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  home.write("real", "a");
  fs::create_symlink(home / "real", home / "link");
  // Renaming over the link would turn it into a plain file, and writing through it would change
  // "real". The two checks below rule out both.
  EXPECT_FALSE(atomic(home / "link", "b", "a").ok());
  EXPECT_EQ(home.read("real"), "a");
  EXPECT_TRUE(fs::is_symlink(home / "link"));
}

TEST(Atomic, MissingFolderFails) {
  TempHome home;
  // Expecting no file matches the missing target, so the refusal comes from the folder and not
  // from a difference in bytes.
  EXPECT_FALSE(atomic(home / "no" / "f", "x", std::nullopt).ok());
  EXPECT_FALSE(atomic(fs::path("f"), "x", std::nullopt).ok());
}

// Fixes the updated digest and the entry so that callers vary only the archived name and the
// original digest. Leaving both out describes a configuration file that did not exist before.
Record sample_record(std::optional<std::string> filename, std::optional<std::string> sha) {
  Record r;
  r.filename = std::move(filename);
  r.original_sha = std::move(sha);
  r.updated_sha = digest("after");
  r.installed_entry = Json::parse(R"({"command":"x"})");
  return r;
}

TEST(Journal, IndexRoundTripsInClientOrderWithTwoSpaceIndent) {
  Index index;
  // Cursor goes in first on purpose: the text must still list claude-code before it, so the order
  // cannot come from insertion.
  index[ClientId::Cursor] = sample_record(std::nullopt, std::nullopt);
  index[ClientId::ClaudeCode] = sample_record("000000000000000000000001-.claude.json", "ab");
  std::string text = index_text(index);
  EXPECT_LT(text.find("\"claude-code\""), text.find("\"cursor\""));
  EXPECT_NE(text.find("\n  \"claude-code\": {\n    \"filename\": "), std::string::npos);
  auto back = parse_index(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, index);
  // In turn: a wrong top-level type, an unknown client, a record with only its filename, and text
  // that breaks off.
  for (std::string bad : {"[]", "{\"nobody\":{}}", "{\"codex\":{\"filename\":null}}", "{"}) {
    auto r = parse_index(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::ConfigWriteFailed);
  }
}

// The index is a file on disk; an entry nested this deep would exhaust the stack
// when the record copies it.
TEST(Journal, ADeeplyNestedIndexIsRefusedNotCopied) {
  Index index;
  index[ClientId::Cursor] = sample_record(std::nullopt, std::nullopt);
  std::string text = index_text(index);
  // This must match the layout of index_text to the space; if that layout changes, the find below
  // fails before anything else is tested.
  const std::string entry = "\"installed_entry\": {\n      \"command\": \"x\"\n    }";
  auto at = text.find(entry);
  ASSERT_NE(at, std::string::npos) << text;
  // The brackets balance, so the text is still well-formed JSON and cannot be refused as broken
  // syntax.
  text.replace(at, entry.size(),
               "\"installed_entry\": " + std::string(100000, '[') + std::string(100000, ']'));
  auto r = parse_index(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::ConfigWriteFailed);
}

TEST(Journal, RecordArchivesAndSavesBeforeAnythingElse) {
  TempHome home;
  auto j = Journal::open(home.path());
  ASSERT_TRUE(j.ok());
  Json entry = Json::parse(R"({"command":"x"})");
  auto archived =
      j->record(ClientId::Cursor, home / ".cursor/mcp.json", "{}", "{\"new\":1}", entry);
  ASSERT_TRUE(archived.ok());
  ASSERT_TRUE(archived->has_value());
  std::string name = (*archived)->filename();
  // A 24-character id, a hyphen and the 8 characters of "mcp.json" make 33.
  EXPECT_EQ(name.size(), 24u + 1 + 8);
  EXPECT_EQ(name.substr(24), "-mcp.json");
  EXPECT_EQ(testing::slurp(**archived), "{}");

  // The journal is still open here, so the snapshot proves that record itself saved the index, not
  // the closing of the journal.
  auto snap = Journal::snapshot(home.path());
  ASSERT_TRUE(snap.ok());
  const Record& r = snap->at(ClientId::Cursor);
  EXPECT_EQ(r.filename, name);
  EXPECT_EQ(r.original_sha, digest("{}"));
  EXPECT_EQ(r.updated_sha, digest("{\"new\":1}"));
  EXPECT_EQ(r.preceding_sha, std::nullopt);
  EXPECT_FALSE(r.keep_later_edits);
  EXPECT_EQ(j->original(ClientId::Cursor, r).value(), std::optional<std::string>("{}"));
}

TEST(Journal, OriginalIsCheckedAgainstItsDigestAndName) {
  TempHome home;
  auto j = Journal::open(home.path());
  ASSERT_TRUE(j.ok());
  fs::path folder = j->folder() / "codex";
  // TempHome takes paths relative to the home, while the journal reports its folder with the home
  // in front.
  home.mkdir(folder.lexically_relative(home.path()));
  home.write(folder.lexically_relative(home.path()) / "000000000000000000000005-config.toml",
             "a = 1\n");

  auto good = sample_record("000000000000000000000005-config.toml", digest("a = 1\n"));
  EXPECT_TRUE(j->original(ClientId::Codex, good).ok());
  // Each record breaks one rule: a digest that does not match the bytes, a name with path parts
  // although it leads to the right file, a name with no file behind it, and a digest without a
  // name.
  for (const Record& bad : {
           sample_record("000000000000000000000005-config.toml", digest("tampered")),
           sample_record("../codex/000000000000000000000005-config.toml", digest("a = 1\n")),
           sample_record("000000000000000000000009-config.toml", digest("a = 1\n")),
           sample_record(std::nullopt, digest("a = 1\n")),
       }) {
    auto r = j->original(ClientId::Codex, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ConfigWriteFailed);
  }
  auto none = j->original(ClientId::Codex, sample_record(std::nullopt, std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Journal, PruneKeepsTheNewestTenArchivedCopies) {
  TempHome home;
  auto j = Journal::open(home.path());
  ASSERT_TRUE(j.ok());
  fs::path rel = fs::path(".rudix-assistant/backups/cursor");
  std::vector<std::string> names;
  for (int i = 1; i <= 11; ++i) {
    char buf[40];
    // Zero padding makes text order equal number order, so copy 1 is the oldest by name as well as
    // by writing. The result takes 34 bytes with its terminator and fits the buffer.
    std::snprintf(buf, sizeof buf, "%024d-mcp.json", i);
    names.push_back(buf);
    home.write(rel / buf, "copy " + std::to_string(i));
  }
  home.write(rel / "notes.txt", "not an archive");

  // Twelve files are there now, eleven archives and the note; only copy 1 may go.
  ASSERT_TRUE(j->prune(ClientId::Cursor).ok());
  auto left = names_in(home / rel);
  EXPECT_EQ(left.size(), 11u);  // ten copies and the foreign file
  EXPECT_EQ(std::count(left.begin(), left.end(), names[0]), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "notes.txt"), 1);
}

TEST(Journal, PruneNeverDeletesTheCopyTheRecordNames) {
  TempHome home;
  Json entry = Json::parse(R"({"command":"x"})");
  std::string ours = "{\"mcpServers\":{\"rudix-assistant\":{\"command\":\"x\"}}}";
  {
    auto j = Journal::open(home.path());
    ASSERT_TRUE(j.ok());
    auto first = j->record(ClientId::Cursor, home / ".cursor/mcp.json", "{}", ours, entry);
    ASSERT_TRUE(first.ok() && first->has_value());
  }
  fs::path rel = fs::path(".rudix-assistant/backups/cursor");
  // With the first call this makes thirteen records, more than the ten copies prune keeps, so
  // pruning by age alone would lose the first original.
  for (int i = 0; i < 12; ++i) {
    auto j = Journal::open(home.path());
    ASSERT_TRUE(j.ok());
    // Our entry is still in place, so every new record inherits the first original.
    ASSERT_TRUE(j->record(ClientId::Cursor, home / ".cursor/mcp.json", ours, ours, entry).ok());
    ASSERT_TRUE(j->prune(ClientId::Cursor).ok());
  }
  auto snap = Journal::snapshot(home.path());
  ASSERT_TRUE(snap.ok());
  const Record& rec = snap->at(ClientId::Cursor);
  ASSERT_TRUE(rec.filename);
  EXPECT_EQ(names_in(home / rel).size(), 10u);
  // The copy the record depends on is found in a folder of its own, apart from the ten counted
  // above.
  EXPECT_EQ(names_in(home / ".rudix-assistant/backups/active/cursor"),
            std::vector<std::string>{*rec.filename});
  auto j = Journal::open(home.path());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->original(ClientId::Cursor, rec).value(), std::optional<std::string>("{}"));
  // The preceding digest follows the bytes seen by the latest record, while the original stays
  // "{}". Those bytes equal what the round before had written, so there is no later edit to keep.
  EXPECT_EQ(rec.preceding_sha, digest(ours));
  EXPECT_FALSE(rec.keep_later_edits);
}

TEST(Journal, SaveFailsWhenTheIndexWasEditedSinceOpen) {
  TempHome home;
  {
    auto j = Journal::open(home.path());
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE(j->save().ok());
    // The edit succeeds while j holds the lock, because a lock binds only programs that ask for
    // it. Saving therefore also has to notice that the bytes on disk changed.
    home.write(".rudix-assistant/backups/index.json", "{\"codex\": \"hand edit\"}");
    auto r = j->forget(ClientId::Codex);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ConfigWriteFailed);
    EXPECT_EQ(home.read(".rudix-assistant/backups/index.json"), "{\"codex\": \"hand edit\"}");
  }
  // And an unparseable index refuses every later open.
  EXPECT_FALSE(Journal::open(home.path()).ok());
  EXPECT_FALSE(Journal::snapshot(home.path()).ok());
}

TEST(Journal, LinkedFolderIsRefused) {
  TempHome home;
  TempHome elsewhere;
  home.mkdir(".rudix-assistant");
  // The link leads to an existing empty folder, so following it would work and leave files there;
  // the last check shows that none appeared.
  fs::create_symlink(elsewhere.path(), home / ".rudix-assistant/backups");
  auto j = Journal::open(home.path());
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().kind, ErrorKind::ConfigWriteFailed);
  EXPECT_TRUE(names_in(elsewhere.path()).empty());
}

// A second process waits on the lock instead of interleaving with the holder.
TEST(Journal, SecondProcessWaitsForTheLock) {
  TempHome home;
  auto held = Journal::open(home.path());
  ASSERT_TRUE(held.ok());
  // The child sends one byte just before it asks for the lock, so the parent's wait starts when
  // the child is nearly there.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  fs::path marker = home / "child-got-lock";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The inherited descriptor shares the parent's lock; drop it so only the parent holds it.
    { auto inherited = std::move(*held); }
    ::close(ready[0]);
    (void)!::write(ready[1], "x", 1);
    auto j = Journal::open(home.path());
    // _exit ends the child without running the destructor of home, which would delete the folder
    // the parent still uses.
    if (!j.ok()) ::_exit(2);
    FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // If the child dies before writing, read returns 0 instead of blocking, because the parent has
  // closed its own write end.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // Give the child ample time to reach the lock; with a broken lock it would be through.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
  int status = 0;
  // Zero means the child is still running, so the marker is missing because it waits and not
  // because it has ended.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  { auto released = std::move(*held); }
  // The lock is free now, so this call may block until the child has opened the journal, made the
  // marker and left.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace rudix::mcp
