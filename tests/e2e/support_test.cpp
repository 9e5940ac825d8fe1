// logs, the support file, upgrade and skill install, end to end: the real tapline
// against the simulated board, and a copy of tapline upgraded from a loopback
// web server (the build's own binary is never replaced).

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "fixtures.h"
#include "harness.h"

namespace fs = std::filesystem;
using upgrade_fixtures::makeArchive;
using upgrade_fixtures::sha256Hex;

namespace {

// These tests run the real program and check what it prints and what it leaves on disk. SupportE2E
// drives the built binary through tapline() with a simulated board chosen by environment
// variables, which each test completes before its first command. UpgradeE2E puts a copy of the
// binary in root_/bin, publishes a release manifest on a local web server and starts the copy
// through run(). It then compares the copy's bytes with those saved in SetUp and looks for other
// files in that folder.
constexpr const char* kCrash =
    "Guru Meditation Error: Core 0 panic'ed (LoadProhibited) at 0x4008a2c1";
constexpr const char* kWifiPass = "hunter2-wifi-pass";

class SupportE2E : public e2e::Home {
 protected:
  void SetUp() override {
    e2e::Home::SetUp();
    extraEnv_["TAPLINE_SIM"] = TAPLINE_SIM_BIN;
    extraEnv_["CLI_SIM_NVS"] = (root_ / "board.nvs").string();
    extraEnv_["SIM_PHONE"] = "plain";  // no video needed here
    extraEnv_["SIM_WIFI_PORT"] = "0";  // a joined network listens on a free port
    extraEnv_["TAPLINE_TRANSPORT"] = "ble";
  }
  std::string boardLogFile(const std::string& text) {
    std::string path = (root_ / "earlier.log").string();
    // EXPECT, not ASSERT: the ASSERT macros return void and do not compile in a function that
    // returns a string. After a failed write the test is marked failed but still gets the path.
    EXPECT_TRUE(base::writeFileAtomic(path, text, 0644).ok());
    return path;
  }
};

// A log of several pages with escapes to undo: backslashes and newlines.
std::string earlierLog() {
  std::string log;
  // The first line reads [1000] wifi: scan C:\boards\0 done. Ten lines of 35 bytes and thirty of
  // 36 make 1430 bytes; JSON writes the two backslashes and the newline of each line as two
  // characters, so 1550 bytes once escaped.
  for (int i = 0; i < 40; i++)
    log += "[" + std::to_string(1000 + i) + "] wifi: scan C:\\boards\\" + std::to_string(i) +
           " done\n";
  return log;
}

TEST_F(SupportE2E, BoardLogPagesThroughTheSimulatorsLogAndShowsTheCrash) {
  std::string log = earlierLog();
  // Guards the paging check: if earlierLog() were shortened, the log might fit in fewer pages and
  // the test would show less than its name says.
  ASSERT_GT(log.size(), 1000u);
  extraEnv_["SIM_LOG_FILE"] = boardLogFile(log);
  extraEnv_["SIM_CRASH"] = kCrash;
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  auto r = tapline({"logs", "--board"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto data = r.json()["data"];
  EXPECT_EQ(data["crash"], kCrash);
  std::string got = data["log"];
  // A prefix, not equality, because the board appends lines of its own. "boot: board" does not
  // occur in the earlier log, so finding it shows that the newer lines came too.
  EXPECT_TRUE(base::startsWith(got, log)) << got.substr(0, 300);
  EXPECT_NE(got.find("boot: board"), std::string::npos);
  EXPECT_FALSE(data.contains("note"));
}

TEST_F(SupportE2E, OldFirmwareHasANoteInsteadOfALog) {
  extraEnv_["SIM_NO_LOG"] = "1";
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  auto r = tapline({"logs", "--board"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // The whole output is compared, so key order and the final newline count. The raw string needs
  // its j delimiter because the note ends in a parenthesis and a quote, which would close a plain
  // one early; the newline stands in an ordinary literal because a raw string keeps \n as two
  // characters.
  EXPECT_EQ(
      r.out,
      R"j({"status":"ok","data":{"crash":"","log":"","note":"this firmware keeps no log (needs 0.2.3 or later)"}})j"
      "\n");
}

TEST_F(SupportE2E, SupportFileHoldsBothLogsAndTheStateWithoutSecrets) {
  // One line carries the password and the next does not, so the checks below can tell a removed
  // secret from a lost log.
  extraEnv_["SIM_LOG_FILE"] = boardLogFile(std::string("[10] wifi: join \"Home\" pass=") +
                                           kWifiPass + "\n[20] wifi: got ip\n");
  extraEnv_["SIM_CRASH"] = kCrash;
  ASSERT_EQ(tapline({"pair"}).exitCode, 0);
  // The board stores a Wi-Fi password; the daemon's log mentions it and the key.
  auto net =
      tapline({"device", "send",
               std::string(R"(net {"mode":"sta","ssid":"Home","pass":")") + kWifiPass + "\"}"});
  ASSERT_EQ(net.exitCode, 0) << net.out;
  auto config =
      base::parseJson(base::readFile(home_ + "/config.json").value_or("")).value_or(base::Json());
  // begin() below needs at least one board. A missing or unparsable config has become a null value
  // by now, which fails is_object() and ends the test here with a message.
  ASSERT_TRUE(config["boards"].is_object() && !config["boards"].empty()) << config.dump();
  std::string key = config["boards"].begin().value()["key"];
  ASSERT_EQ(key.size(), 64u);
  {
    // Append mode keeps what the daemon has logged so far, and the block closes the stream so that
    // both lines are on disk before the support file is made.
    std::ofstream log(home_ + "/daemon.log", std::ios::app);
    log << "2026/12/15 10:00:00 test: settings {\"ssid\":\"Home\",\"pass\":\"" << kWifiPass
        << "\"}\n"
        << "2026/12/15 10:00:01 test: stored key " << key << "\n";
  }
  // The older of the two daemon logs. Its line must come before those of daemon.log in the support
  // file, which is checked by position below.
  ASSERT_TRUE(base::writeFileAtomic(home_ + "/daemon.1.log",
                                    "2026/12/14 09:00:00 yesterday's daemon\n", 0600)
                  .ok());

  // The output name is relative, while the reply must give the full path under root_.
  auto r = tapline({"logs", "--save", "--output", "support.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string path = (root_ / "support.txt").string();
  EXPECT_EQ(r.json()["data"]["filePath"], path);
  EXPECT_TRUE(base::startsWith(r.json()["data"].value("message", ""), "send this file to "))
      << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. The support file must be readable and writable
  // by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = base::readFile(path).value_or("");
  // A first line such as "tapline 1.2.3 on linux/amd64, 2026-12-15T10:00:00+01:00" and then an
  // empty line. The time needs a numeric offset, so one ending in Z would not match.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(^tapline \S+ on [a-z]+/[a-z0-9]+, \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\n\n)")))
      << text.substr(0, 200);
  // "test: stored key" must survive although the key after it must not: the secret is cut out of
  // the line, and the line stays.
  for (const char* part :
       {"\n== board state ==\n{\"status\":\"ok\",\"data\":{",
        "\n\n== board log ==\nlast reset: ", kCrash, "[20] wifi: got ip\n", "boot: board",
        "\n\n== CLI log ==\n", "yesterday's daemon", "test: stored key"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The order checks lean on the presence checks above: a missing second part gives npos, the
  // largest value, and would pass as "later".
  EXPECT_LT(text.find("== board state =="), text.find("== board log =="));
  EXPECT_LT(text.find("== board log =="), text.find("== CLI log =="));
  EXPECT_LT(text.find("yesterday's daemon"), text.find("test: stored key"));
  EXPECT_EQ(text.find(kWifiPass), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  // Both sides are lowered so that the key is also found when written in another letter case.
  EXPECT_EQ(base::toLower(text).find(base::toLower(key)), std::string::npos);
}

TEST_F(SupportE2E, SkillInstallInATemporaryHome) {
  auto r = tapline({"skill", "install"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string claude = root_.string() + "/.claude/skills/tapline/SKILL.md";
  std::string codex = root_.string() + "/.codex/skills/tapline/SKILL.md";
  EXPECT_EQ(r.json()["data"]["claude"]["mcp"], "claude mcp add tapline -- tapline mcp");
  EXPECT_EQ(r.json()["data"]["codex"]["mcp"], "codex mcp add tapline -- tapline mcp");
  EXPECT_EQ(r.json()["data"]["claude"]["skill"], claude);
  EXPECT_EQ(r.json()["data"]["codex"]["skill"], codex);
  std::string text = base::readFile(claude).value_or("");
  // The two fallbacks differ on purpose: if neither file exists, "" and "<missing>" are unequal
  // and the test fails instead of comparing two empty texts.
  EXPECT_EQ(text, base::readFile(codex).value_or("<missing>"));
  for (const char* heading : {"name: tapline", "## The loop", "## Typing", "## Memory",
                              "## Errors to act on", "## Limits"})
    EXPECT_NE(text.find(heading), std::string::npos) << heading;
}

// upgrade runs a copy of tapline placed in a temporary folder.
class UpgradeE2E : public e2e::Home {
 protected:
  void SetUp() override {
    e2e::Home::SetUp();
    fs::create_directories(root_ / "bin");
    copy_ = (root_ / "bin" / "tapline").string();
    // copy_file carries the permission bits over, so the copy can be executed without a chmod.
    fs::copy_file(TAPLINE_BIN, copy_);
    original_ = base::readFile(copy_).value_or("");
    extraEnv_["TAPLINE_VERSIONS_URL"] = web_.url("versions.json");
  }

  // A release 9.0.0 whose "tapline" prints its version.
  std::string release(bool zip) {
    // The program is a shell script that ignores its arguments, so the same archive works for each
    // platform upgradeKey() can name, and "tapline version" prints 9.0.0 once it is installed.
    return makeArchive(
        {{"tapline-9.0.0/", "", true},
         {"tapline-9.0.0/tapline",
          "#!/bin/sh\necho '{\"status\":\"ok\",\"data\":{\"version\":\"9.0.0\"}}'\n"}},
        zip);
  }
  // Writes a manifest with one version and one asset, for instance under "linux_amd64". url and
  // sha are pasted in unescaped, so they must hold no quotes or backslashes.
  void publish(const std::string& url, const std::string& sha) {
    web_.put("versions.json",
             R"({"latest":"9.0.0","versions":[{"version":"9.0.0","date":"2026-12-01","assets":{")" +
                 upgradeKey() + R"(":{"url":")" + url + R"(","sha256":")" + sha + R"("}}}]})");
  }
  // The manifest key for the platform this test is compiled for, which has to be the one the copy
  // looks up. A processor other than 64-bit ARM counts as amd64, and a system other than Apple's
  // as linux.
  static std::string upgradeKey() {
#if defined(__aarch64__)
    std::string arch = "arm64";
#else
    std::string arch = "amd64";
#endif
#if defined(__APPLE__)
    return "darwin_" + arch;
#else
    return "linux_" + arch;
#endif
  }
  // Like tapline(), but for a program given by path. If the process cannot be run, the exit code
  // is -1, which equals neither the 0 nor the 1 the tests expect, and the reason is put in the
  // error text.
  e2e::Outcome run(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& prefix = {}) {
    base::proc::Options o;
    o.env = env();
    o.cwd = root_.string();
    // With a prefix (a program that drops rights), that program runs the copy.
    std::string path = program;
    std::vector<std::string> all = args;
    if (!prefix.empty()) {
      path = prefix[0];
      // assign() discards the arguments copied above, so they are added again after the program.
      // Prefix {setpriv, --clear-groups, --} with {upgrade, --force} runs setpriv with
      // --clear-groups, --, the copy's path, upgrade, --force.
      all.assign(prefix.begin() + 1, prefix.end());
      all.push_back(program);
      all.insert(all.end(), args.begin(), args.end());
    }
    auto r =
        base::proc::run(base::Context::background(), path, all, "", std::chrono::seconds(120), o);
    if (!r.ok()) return e2e::Outcome{-1, "", r.error().message()};
    return e2e::Outcome{r->exitCode, r->out, r->err};
  }
  // Compares contents, not times: a rewrite with the same bytes still counts as untouched.
  bool untouched() {
    return base::readFile(copy_).value_or("") == original_;
  }
  // Names whatever lies beside the copy. An upgrade downloads into that same folder, so a leftover
  // temporary file shows up here.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root_ / "bin"))
      if (e.path().filename() != "tapline") out.push_back(e.path().filename().string());
    return out;
  }

  upgrade_fixtures::WebServer web_;
  std::string copy_;
  std::string original_;
};

TEST_F(UpgradeE2E, ADevelopmentBuildChecksAndNeedsForce) {
  std::string archive = release(false);
  web_.put("t.tar.gz", archive);
  publish(web_.url("t.tar.gz"), sha256Hex(archive));
  auto check = run(copy_, {"upgrade", "--check"});
  ASSERT_EQ(check.exitCode, 0) << check.out;
  // False although 9.0.0 is published: a development build is not offered the release as an
  // update, and the note names --force instead. The test therefore needs TAPLINE_BIN to be a
  // development build.
  EXPECT_EQ(check.json()["data"]["update_available"], false);
  EXPECT_EQ(check.json()["data"]["latest"], "9.0.0");
  EXPECT_EQ(check.json()["data"]["note"],
            "development build: tapline upgrade --force installs 9.0.0");
  auto refused = run(copy_, {"upgrade"});
  EXPECT_EQ(refused.exitCode, 1);
  // A pattern because the text in parentheses varies from build to build; regex_match still
  // requires the rest of the message to be exact.
  EXPECT_TRUE(std::regex_match(
      std::string(refused.json()["error"]),
      std::regex(
          R"(this is a development build \(.+\); tapline upgrade --force installs 9\.0\.0)")))
      << refused.out;
  EXPECT_TRUE(untouched());
}

TEST_F(UpgradeE2E, ForceInstallsARunnableNewVersionAndStopsTheDaemon) {
  // The fixture's SetUp leaves the simulator out. This test needs it so that the devices command
  // can bring up a daemon for the upgrade to stop.
  extraEnv_["TAPLINE_SIM"] = TAPLINE_SIM_BIN;
  extraEnv_["CLI_SIM_NVS"] = (root_ / "board.nvs").string();
  extraEnv_["SIM_PHONE"] = "plain";
  ASSERT_EQ(run(copy_, {"devices"}).exitCode, 0);  // a daemon of the copy is running now
  std::string archive = release(false);
  web_.put("t.tar.gz", archive);
  publish(web_.url("t.tar.gz"), sha256Hex(archive));
  auto r = run(copy_, {"upgrade", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.json()["data"]["version"], "9.0.0");
  // The reply holds the path with symbolic links resolved, which differs from copy_ where the
  // temporary folder is itself behind a link, as on macOS.
  EXPECT_EQ(r.json()["data"]["path"], fs::canonical(copy_).string());
  EXPECT_EQ(r.json()["data"]["daemon_stopped"], true);
  // The old version must end in a dash and twelve lowercase hex digits, for example
  // 0.0.0-0123456789ab.
  EXPECT_TRUE(
      std::regex_match(std::string(r.json()["data"]["previous"]), std::regex(".+-[0-9a-f]{12}")));
  auto v = run(copy_, {"version"});
  EXPECT_EQ(v.out, "{\"status\":\"ok\",\"data\":{\"version\":\"9.0.0\"}}\n");
  EXPECT_TRUE(strays().empty());
}

TEST_F(UpgradeE2E, ZipReleasesInstallToo) {
  std::string archive = release(true);
  web_.put("t.zip", archive);
  publish(web_.url("t.zip"), sha256Hex(archive));
  auto r = run(copy_, {"upgrade", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(run(copy_, {"version"}).json()["data"]["version"], "9.0.0");
}

TEST_F(UpgradeE2E, BadDownloadsReplaceNothing) {
  std::string archive = release(false);
  web_.put("t.tar.gz", archive);
  // The first case serves a good archive under a wrong hash: 64 letters have the length of a
  // SHA-256 in hex, so the failure comes from comparing. The second must fail on size, before its
  // equally wrong hash matters.
  struct Case {
    std::string url, sha, want;
  } cases[] = {
      {web_.url("t.tar.gz"), std::string(64, 'e'),
       "checksum mismatch (expected " + std::string(64, 'e') + ", got " + sha256Hex(archive) +
           "): not installed"},
      {web_.root() + "/huge", std::string(64, 'e'), "download too large"},
  };
  for (const auto& c : cases) {
    publish(c.url, c.sha);
    auto r = run(copy_, {"upgrade", "--force"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.json()["error"], c.want);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(strays().empty());
  }
  // Still the old program.
  auto v = run(copy_, {"version"});
  EXPECT_NE(v.json()["data"]["version"], "9.0.0");
}

TEST_F(UpgradeE2E, AReadOnlyFolderAsksForTheSameRights) {
  std::string archive = release(false);
  web_.put("t.tar.gz", archive);
  publish(web_.url("t.tar.gz"), sha256Hex(archive));
  std::vector<std::string> asUser;
  if (::geteuid() == 0) {
    // root writes anywhere: run as nobody, in a home of its own.
    auto setpriv = base::proc::lookPath("setpriv");
    // Without setpriv a root run cannot show the failure, so the test is skipped and not passed.
    if (!setpriv) GTEST_SKIP() << "setpriv is needed to drop root";
    // --clear-groups drops root's extra groups, which could still grant access. The final -- ends
    // setpriv's own options, so --force reaches the copy.
    asUser = {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    fs::create_directories(root_ / "nobody");
    ASSERT_EQ(::chown((root_ / "nobody").c_str(), 65534, 65534), 0);
    home_ = (root_ / "nobody").string();
    // The unprivileged user must be able to pass through root_ to reach both the copy and its
    // home.
    fs::permissions(root_, fs::perms(0755));
  } else {
    // Replacing a file by renaming needs write permission on its folder, not on the file, so the
    // folder is what gets locked.
    fs::permissions(root_ / "bin", fs::perms(0555));
  }
  auto r = run(copy_, {"upgrade", "--force"}, asUser);
  // Restored before the checks, since deleting the copy at the end of the test also needs a
  // writable folder.
  fs::permissions(root_ / "bin", fs::perms(0755));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::string err = r.json().value("error", "");
  EXPECT_TRUE(base::endsWith(err, " (install the new version with the same rights as the old one)"))
      << r.out;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_TRUE(untouched());
}

}  // namespace

// Ctrl-C (or a SIGTERM) in the middle of the download: the program dies of the
// signal as before, and the half-downloaded file beside it goes with it.
TEST_F(UpgradeE2E, AnInterruptedUpgradeLeavesNoTemporaryFiles) {
  publish(web_.root() + "/trickle", std::string(64, 'e'));
  for (int sig : {SIGINT, SIGTERM}) {
    base::proc::Options o;
    o.env = env();
    o.cwd = root_.string();
    o.pipeStdin = false;
    auto child = base::proc::Child::start(copy_, {"upgrade", "--force"}, o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    // Interrupted only once the download has begun to fill its file.
    auto downloading = [&] {
      for (auto& e : fs::directory_iterator(root_ / "bin"))
        if (base::startsWith(e.path().filename().string(), ".tapline-download-") &&
            fs::file_size(e.path()) > 0)
          return true;
      return false;
    };
    // The poll() ends the wait if the upgrade stops by itself before a download file appears; the
    // assertion after the loop then reports it.
    while (!downloading() && !(*child)->poll())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE((*child)->poll().has_value()) << "upgrade ended before it was interrupted";
    ASSERT_EQ(::kill((*child)->pid(), sig), 0);
    // Death by a signal is reported as 128 plus its number: 130 for SIGINT (2), 143 for SIGTERM
    // (15).
    EXPECT_EQ((*child)->wait(), 128 + sig);
    // The second round depends on this too: a file left by the first would make downloading() true
    // before the new download had begun.
    EXPECT_EQ(strays(), std::vector<std::string>{}) << "signal " << sig;
    EXPECT_TRUE(untouched());
  }
}
