// logs, upgrade and skill install, in-process: the CLI log tail, the support
// file's sections and secret filtering, the upgrade decisions against a loopback
// version list, and the skill files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "fixtures.h"
#include "tapline/app/app.h"
#include "tapline/app/commands.h"
#include "tapline/upgrade/upgrade.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using namespace tapline;
using upgrade_fixtures::makeArchive;
using upgrade_fixtures::sha256Hex;

namespace {

// Runs commands inside the test process against a scratch home. Each run() builds an App that
// claims the given version, which is how the upgrade tests play old, new and development builds.
class Support : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "home");
    home_ = (root_.path() / "home").string();
  }
  // The variable is set for the whole process by the Upgrade fixture, so it has to be cleared
  // before other tests run.
  void TearDown() override { ::unsetenv("TAPLINE_VERSIONS_URL"); }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::writeFileAtomic(base::joinPath(home_, name), text, 0600).ok());
  }
  // Runs one command as a build of the given version; the printed reply.
  base::Json run(const std::vector<std::string>& args, const std::string& version,
                 int* code = nullptr) {
    std::ostringstream out, err;
    std::istringstream in;
    app::App a{&out, &err, &in, 1, daemon::Client{home_, version}, home_};
    // Empty in this fixture's own tests. The Upgrade fixture fills it in, so that an upgrade
    // replaces a dummy file and not the test program.
    a.exe = exe_;
    int rc = a.Run(args);
    if (code) *code = rc;
    auto j = base::parseJson(out.str());
    // Output that isn't JSON is recorded as a failure, and the caller gets a null value to go on
    // with.
    EXPECT_TRUE(j.has_value()) << out.str();
    return j.value_or(base::Json());
  }

  testsupport::ScratchDir root_{"support_cmd"};
  std::string home_;
  std::string exe_;
};

// The count is of the pieces between newlines, not of lines. "one\ntwo\nthree\n" has four pieces,
// the last one empty, so asking for three gives two visible lines. Without the final newline there
// are three pieces. A missing file reads as empty, and a count above the total returns everything.
TEST_F(Support, TailKeepsTheLastPieces) {
  write("three.log", "one\ntwo\nthree\n");
  write("open.log", "one\ntwo\nthree");
  struct Case {
    const char* file;
    long long n;
    const char* want;
  } cases[] = {
      {"three.log", 3, "two\nthree\n"},  // the empty piece after the last newline counts
      {"three.log", 1, ""},
      {"three.log", 2, "three\n"},
      {"three.log", 4, "one\ntwo\nthree\n"},
      {"three.log", 50, "one\ntwo\nthree\n"},
      {"three.log", 0, ""},
      {"open.log", 1, "three"},
      {"open.log", 2, "two\nthree"},
      {"missing.log", 5, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::tail(base::joinPath(home_, c.file), c.n), c.want) << c.file << " " << c.n;
}

TEST_F(Support, LogsShowsTheDaemonLogTail) {
  write("daemon.log", "a\nb\nc\nd\n");
  int code = -1;
  auto reply = run({"logs", "--lines", "3"}, "1.0.0", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(reply["data"]["log"], "c\nd\n");
  EXPECT_EQ(reply["data"]["path"], base::joinPath(home_, "daemon.log"));
}

TEST_F(Support, SecretsAreTakenOut) {
  std::string key(64, 'c');
  // The replacement has the same length as what it replaces, so the key keeps its 64 characters,
  // all of them hex digits.
  key.replace(0, 6, "0a1b2c");
  struct Case {
    std::string in;
    std::string gone;  // must not survive
    // The cases cover a plain JSON field, JSON quoted inside a string, name=value and name: value
    // text, a long hex key with no field name beside it, and a short value whose field is called
    // key.
    std::string kept;  // must survive
  } cases[] = {
      {R"({"mode":"sta","ssid":"Home","pass":"hunter2-wifi"})", "hunter2-wifi", R"("ssid":"Home")"},
      {R"(reply "{\"ssid\":\"Home\",\"password\":\"p@ss word\"}")", "p@ss word", "Home"},
      {"wifi: joining Home with password=correct-horse ok", "correct-horse", "joining Home"},
      {"psk: s3cr3t-psk, retrying", "s3cr3t-psk", "retrying"},
      {"session key " + key + " accepted", key, "accepted"},
      {"key is " + base::toLower(key), base::toLower(key), "key is"},
      {R"({"boards":{"a1b2c3d4e5f6":{"key":"short"}}})", R"("short")", "a1b2c3d4e5f6"},
  };
  for (const auto& c : cases) {
    // No known secrets are passed in, so the value has to be recognized from the text itself.
    std::string out = app::redactSecrets(c.in + "\n", {});
    EXPECT_EQ(out.find(c.gone), std::string::npos) << c.in << " -> " << out;
    // The words around a secret must stay, or the log would be of no use for support.
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << " -> " << out;
  }
  // A value seen beside a field name goes wherever else it appears; a known
  // secret goes in any case.
  std::string out = app::redactSecrets(
      "net: {\"pass\":\"hunter2-wifi\"}\nboard: join failed for hunter2-wifi\nwpa TopSecretWords\n",
      {"TopSecretWords"});
  EXPECT_EQ(out.find("hunter2-wifi"), std::string::npos) << out;
  EXPECT_EQ(out.find("TopSecretWords"), std::string::npos) << out;
  EXPECT_NE(out.find("join failed for"), std::string::npos) << out;
}

TEST_F(Support, SupportTextHasEverySectionInOrderWithoutSecrets) {
  std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  write("config.json",
        R"({"client_id":"0123456789abcdef0123456789abcdef","boards":{"a1b2c3d4e5f6":{"key":")" +
            key + R"(","name":"Tapline E5F6"}}})");
  // The older log file has to come before the current one, so that the CLI section reads in order
  // of time.
  write("daemon.1.log", "older line\n");
  write("daemon.log", "2026/12/15 10:00:00 paired a1b2c3d4e5f6 with key " + key + "\nnewer line\n");
  // The board log is handed in as an error. Its section then says unavailable with the reason, and
  // the other sections are still written.
  std::string text = app::supportText(
      "1.2.3",
      std::string(R"({"status":"ok","data":{"ap":"streaming","net":{"pass":"hunter2-wifi"}}})"
                  "\n"),
      base::Result<std::string>(base::Error("board a1b2 not found")), home_);
  EXPECT_TRUE(base::startsWith(
      text, "tapline 1.2.3 on " + upgrade::OsName() + "/" + upgrade::ArchName() + ", "))
      << text;
  // Each search includes the blank line before the heading and the start of the content after it,
  // so a heading with the wrong text beneath it is not found.
  size_t state = text.find("\n\n== board state ==\n{\"status\":\"ok\"");
  size_t board = text.find("\n\n== board log ==\nunavailable: board a1b2 not found\n");
  size_t cli =
      text.find("\n\n== CLI log ==\nolder line\n2026/12/15 10:00:00 paired a1b2c3d4e5f6 with key ");
  ASSERT_NE(state, std::string::npos) << text;
  ASSERT_NE(board, std::string::npos) << text;
  ASSERT_NE(cli, std::string::npos) << text;
  EXPECT_LT(state, board);
  EXPECT_LT(board, cli);
  // The newest log line ends the text, so nothing follows the CLI section.
  EXPECT_TRUE(base::endsWith(text, "newer line\n")) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2-wifi"), std::string::npos) << text;
}

TEST_F(Support, SkillInstallWritesBothFilesAndPrintsTheRegistrations) {
  // This folder doesn't exist yet, so the install has to create the whole path below it.
  std::string userHome = (root_.path() / "user").string();
  const char* old = std::getenv("HOME");
  // The value is copied before HOME changes, since the pointer from getenv may no longer be valid
  // after setenv.
  std::string saved = old ? old : "";
  ::setenv("HOME", userHome.c_str(), 1);
  int code = -1;
  auto reply = run({"skill", "install"}, "1.0.0", &code);
  ::setenv("HOME", saved.c_str(), 1);
  // HOME is put back before this check, because a failed ASSERT leaves the test at once and would
  // otherwise leave later tests with the wrong home.
  ASSERT_EQ(code, 0) << reply.dump();
  std::string claude = userHome + "/.claude/skills/tapline/SKILL.md";
  std::string codex = userHome + "/.codex/skills/tapline/SKILL.md";
  EXPECT_EQ(
      reply.dump(),
      base::Json(
          {{"status", "ok"},
           {"data",
            {{"claude", {{"mcp", "claude mcp add tapline -- tapline mcp"}, {"skill", claude}}},
             {"codex", {{"mcp", "codex mcp add tapline -- tapline mcp"}, {"skill", codex}}}}}})
          .dump());
  for (const auto& path : {claude, codex}) {
    EXPECT_EQ(base::readFile(path).value_or(""), app::kSkillText) << path;
    // The files must be readable for everyone and writable for the owner alone. The mask leaves
    // just the nine permission bits to compare.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644)) << path;
  }
  EXPECT_EQ(run({"skill"}, "1.0.0")["error"], "usage: tapline skill install");
  EXPECT_EQ(run({"skill", "remove"}, "1.0.0")["error"], "usage: tapline skill install");
}

TEST_F(Support, SkillDocumentCoversEverySection) {
  std::string text(app::kSkillText);
  // The front matter has to start at the very first byte, with the name ahead of the description.
  EXPECT_TRUE(base::startsWith(text, "---\nname: tapline\ndescription: ")) << text.substr(0, 80);
  // The bounds are in bytes. They catch a document that has lost a large part as well as one that
  // has grown too long.
  EXPECT_GT(text.size(), 6000u);
  EXPECT_LT(text.size(), 12000u);
  // These are plain, case-sensitive searches through the whole text. The tool names further down
  // keep their backticks so that `tap`, for one, isn't satisfied by the word "tapline".
  for (const char* must : {"## What it is",
                           "## Input modes",
                           "## One-time setup",
                           "## The loop",
                           "## Typing",
                           "intent",
                           "## Memory",
                           "## Errors to act on",
                           "## Limits",
                           "verified",
                           "--aim",
                           "--strict",
                           "listen",
                           "pinyin",
                           "0-1000",
                           "3 minutes",
                           "Screen Mirroring",
                           "not supported on Tapline",
                           "slots",
                           "asleep",
                           "busy",
                           "frozen",
                           "stale",
                           "not paired",
                           "pairing window",
                           "only Home"})
    EXPECT_NE(text.find(must), std::string::npos) << must;
  // Every MCP tool is named.
  for (const char* tool :
       {"`screenshot`", "`tap`", "`longpress`", "`swipe`", "`type_text`", "`press_key`",
        "`press_button`", "`device_info`", "`phone_audio`", "`history`", "`intent_list`",
        "`intent_show`", "`intent_save`", "`memory_recall`", "`memory_add`"})
    EXPECT_NE(text.find(tool), std::string::npos) << tool;
}

// Adds an installed program, a release archive and a loopback server with the version list. Tests
// change what the list says or which version is running, then read the program file to see whether
// it was replaced.
class Upgrade : public Support {
 protected:
  void SetUp() override {
    // The base SetUp has to run as well, because it creates the home that run() uses.
    Support::SetUp();
    exe_ = (root_.path() / "bin" / "tapline").string();
    fs::create_directories(root_.path() / "bin");
    ASSERT_TRUE(base::writeFileAtomic(exe_, "old program", 0755).ok());
    // The program sits in a folder named after the version, and its text differs from the old one,
    // so installed() can tell which of the two is in place.
    archive_ = makeArchive({{"tapline-2.0.0/tapline", "new program 2.0.0"}}, false);
    web_.put("tapline-2.0.0.tar.gz", archive_);
    // Version 2.0.0 has one build, for the platform the test runs on, with the checksum of the
    // archive actually served. Version 1.0.0 is listed without any build.
    list(R"({"latest":"2.0.0","versions":[{"version":"2.0.0","assets":{")" +
         upgrade::PlatformKey() + R"(":{"url":")" + web_.url("tapline-2.0.0.tar.gz") +
         R"(","sha256":")" + sha256Hex(archive_) + R"("}}},{"version":"1.0.0","assets":{}}]})");
    ::setenv("TAPLINE_VERSIONS_URL", web_.url("versions.json").c_str(), 1);
  }
  // Storing a body under the same name replaces the list, so a test can change it between runs.
  void list(const std::string& body) { web_.put("versions.json", body); }
  std::string installed() { return base::readFile(exe_).value_or(""); }

  upgrade_fixtures::WebServer web_;
  std::string archive_;
};

TEST_F(Upgrade, ReleaseBuildsInstallNewerAndKnowWhenUpToDate) {
  int code = -1;
  // --check only reports: the program file must still be the old one afterwards.
  auto check = run({"upgrade", "--check"}, "1.5.0", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(check["data"].dump(),
            R"({"current":"1.5.0","latest":"2.0.0","update_available":true})");
  EXPECT_EQ(installed(), "old program");

  // The leading v is ignored when versions are compared, but the reply gives it back as it was.
  auto same = run({"upgrade"}, "v2.0.0", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(same["data"].dump(),
            R"({"current":"v2.0.0","latest":"2.0.0","message":"already up to date"})");
  EXPECT_EQ(installed(), "old program");
  // A build newer than the latest release counts as up to date and is not downgraded.
  auto ahead = run({"upgrade"}, "2.1.0", &code);
  EXPECT_EQ(ahead["data"]["message"], "already up to date");

  auto done = run({"upgrade"}, "1.5.0", &code);
  ASSERT_EQ(code, 0) << done.dump();
  // No daemon runs here, so none was stopped. The path is given with symbolic links resolved,
  // which matters where the temporary folder is itself reached through a link.
  EXPECT_EQ(done["data"].dump(), base::Json({{"daemon_stopped", false},
                                             {"path", fs::canonical(exe_).string()},
                                             {"previous", "1.5.0"},
                                             {"version", "2.0.0"}})
                                     .dump());
  EXPECT_EQ(installed(), "new program 2.0.0");
}

// The old daemon must not keep serving once its program is replaced; the verb
// that stops it is the one the command table declares for upgrade.
TEST_F(Upgrade, InstallStopsTheRunningDaemonWithTheDeclaredVerb) {
  // It stands in for a daemon of the old version, in the same home that run() passes to its
  // client.
  testsupport::FakeDaemon d(home_, "1.5.0");
  d.setReply("{\"status\":\"ok\"}\n");
  int code = -1;
  auto done = run({"upgrade"}, "1.5.0", &code);
  ASSERT_EQ(code, 0) << done.dump();
  EXPECT_EQ(done["data"]["daemon_stopped"], true);
  EXPECT_EQ(installed(), "new program 2.0.0");
  std::vector<std::string> sent;
  for (const auto& req : d.requestJson()) sent.push_back(req.value("cmd", ""));
  // The whole list is compared, so a missing request, an extra one or a different order fails the
  // test.
  EXPECT_EQ(sent, app::findCommand("upgrade")->verbs);
}

TEST_F(Upgrade, DevelopmentBuildsNeedForce) {
  int code = -1;
  // A version that isn't a release number can't be ranked against 2.0.0. The check still exits
  // with 0, says that no update is available and points to --force in a note.
  auto check = run({"upgrade", "--check"}, "main-ac93b7c43819", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(check["data"]["update_available"], false);
  EXPECT_EQ(check["data"]["note"], "development build: tapline upgrade --force installs 2.0.0");
  // Unlike the check, the install itself fails with 1 and leaves the program as it was.
  auto refused = run({"upgrade"}, "main-ac93b7c43819", &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(
      refused["error"],
      "this is a development build (main-ac93b7c43819); tapline upgrade --force installs 2.0.0");
  EXPECT_EQ(installed(), "old program");
  // With --force the same build installs the latest release.
  auto forced = run({"upgrade", "--force"}, "main-ac93b7c43819", &code);
  EXPECT_EQ(code, 0) << forced.dump();
  EXPECT_EQ(installed(), "new program 2.0.0");
}

TEST_F(Upgrade, ListProblemsAreReported) {
  std::string key = upgrade::PlatformKey();
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"latest":"3.0.0","versions":[{"version":"2.0.0","assets":{}}]})",
       "version 3.0.0 is not in the version list"},
      {R"({"latest":"3.0.0","versions":[{"version":"3.0.0","assets":{"plan9_mips":{"url":"x","sha256":"y"}}}]})",
       "version 3.0.0 has no build for " + key},
      {R"({"latest":"3.0.0","versions":[{"version":"3.0.0","assets":{")" + key + R"(":{"url":")" +
           web_.url("tapline-2.0.0.tar.gz") + R"(","sha256":")" + std::string(64, '0') +
           R"("}}}]})",
       "checksum mismatch (expected " + std::string(64, '0') + ", got " + sha256Hex(archive_) +
           "): not installed"},
      {R"({"latest":"soon","versions":[]})",
       "could not read the version list: versions.json: bad latest version \"soon\""},
  };
  for (const auto& c : cases) {
    list(c.body);
    int code = -1;
    auto reply = run({"upgrade"}, "1.0.0", &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(reply["error"], c.want);
    // Whatever the stage, a failed upgrade must leave the old program in place.
    EXPECT_EQ(installed(), "old program");
  }
  ::setenv("TAPLINE_VERSIONS_URL", web_.url("gone.json").c_str(), 1);
  // A list that can't be fetched is reported with its full address and the HTTP status, while one
  // that can't be understood is named just by its file.
  EXPECT_EQ(run({"upgrade"}, "1.0.0")["error"],
            "could not read the version list: " + web_.url("gone.json") + ": HTTP 404");
}

}  // namespace
