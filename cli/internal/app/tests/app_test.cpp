/*
 * Runs command lines through App::Run in a scratch folder, often against a fake daemon, and checks
 * exit codes, printed text and the exact requests sent. The AppTest fixture holds the streams and
 * the folder, and run() builds a new App over them for each command line; a test sets a reply,
 * runs, then reads out_, err_ and the recorded requests. The CommandTable tests hold the command
 * table against its own help, names and flags. Others call coords, saveScreenshot or runNetJoin
 * directly, the last with a very short polling interval.
 */
#include "tapline/app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "base/strings.h"
#include "tapline/app/commands.h"
#include "tapline/daemon/protocol.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/scratch_dir.h"
#include "../src/net_join.h"

namespace fs = std::filesystem;
using namespace tapline;

namespace {

// Stands in for the daemon on the test's agent home, answering "version" as this build.
class FakeDaemon : public testsupport::FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& dir) : testsupport::FakeDaemon(dir, app::BuildVersion()) {}
};

class AppTest : public ::testing::Test {
 protected:
  // A device set in the developer's own shell would otherwise add a device field to the requests.
  void SetUp() override { ::unsetenv("TAPLINE_DEVICE"); }

  // Clears the output streams first, so assertions see the latest run alone; in_ is left as the
  // test set it. The output descriptor is -1, which is no terminal, so report refuses to go on.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    app::App a{&out_, &err_, &in_, -1, daemon::Client{dir_.path().string(), app::BuildVersion()},
               dir_.path().string()};
    return a.Run(args);
  }

  testsupport::ScratchDir dir_{"app"};
  std::ostringstream out_, err_;
  std::istringstream in_;
};

TEST_F(AppTest, HelpGoesToStandardErrorWithColumn36) {
  // No arguments at all counts as asking for help and also exits with 0.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), app::helpText());
  }
  std::string help = app::helpText();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(help.rfind(
                "tapline: see and drive an iPhone through a Tapline board, over Bluetooth.\n\n", 0),
            0u);
  EXPECT_NE(help.find("\n  devices                          boards nearby\n"), std::string::npos);
  // A usage form past the column gets three spaces.
  EXPECT_NE(help.find("\n  io tap X,Y [--aim [--strict]] [--count N]   coordinates are"),
            std::string::npos);
  // Continuation lines start under the description.
  auto join = help.find("  net join    ");
  auto next = help.find('\n', join);
  // The continuation line begins at next + 1. Its first 35 characters must be spaces, and the
  // 36th, at next + 36, is where the description starts.
  EXPECT_EQ(help.substr(next + 1, 36), std::string(35, ' ') + help[next + 36]);
  EXPECT_NE(help.find("\n\n--device ID or TAPLINE_DEVICE when several boards are around.\n"),
            std::string::npos);
}

// The --NAME words of a usage form.
std::vector<std::string> flagsNamedIn(const std::string& usage) {
  std::vector<std::string> names;
  for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    // A name ends at the first character that is not a lower-case letter, digit or hyphen: in
    // "[--count N]" the space ends it and leaves "count". When nothing follows the name, npos
    // takes the rest of the string.
    size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
    names.push_back(usage.substr(at + 2, end == std::string::npos ? end : end - at - 2));
  }
  return names;
}

TEST(CommandTable, HelpNamesOnlyFlagsItsCommandDefines) {
  // Checks the helper itself on nested brackets; if it found nothing, the loop below would pass
  // without testing a flag.
  EXPECT_EQ(flagsNamedIn("io tap X,Y [--aim [--strict]] [--count N]"),
            (std::vector<std::string>{"aim", "strict", "count"}));
  size_t checked = 0;
  for (const auto& c : app::commands()) {
    ASSERT_FALSE(c.names.empty());
    EXPECT_FALSE(c.help.empty()) << c.names[0] << " has no help";
    auto fs = app::commandFlags(c);
    for (const auto& line : c.help) {
      // The first word of a usage form must be one of the command's names. A form without a space
      // is taken whole, since find then gives npos.
      std::string first = line.usage.substr(0, line.usage.find(' '));
      EXPECT_NE(std::find(c.names.begin(), c.names.end(), first), c.names.end())
          << line.usage << " is filed under " << c.names[0];
      for (const auto& flag : flagsNamedIn(line.usage)) {
        EXPECT_TRUE(fs.defined(flag)) << c.names[0] << " does not define --" << flag;
        checked++;
      }
    }
  }
  // Fails if no flag was compared at all.
  EXPECT_GT(checked, 0u);
}

TEST(CommandTable, EveryNameLeadsToOneCommand) {
  std::map<std::string, int> seen;
  for (const auto& c : app::commands()) {
    for (const auto& name : c.names) {
      seen[name]++;
      // Compares addresses: findCommand must return the very entry in the table, not an equal
      // copy.
      EXPECT_EQ(app::findCommand(name), &c) << name;
    }
  }
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
  // The help is printed before the table is asked.
  for (const char* name : {"help", "-h", "--help"}) EXPECT_EQ(app::findCommand(name), nullptr);
  // Aliases must share one entry, so that their flags and declared verbs cannot drift apart.
  EXPECT_EQ(app::findCommand("intents"), app::findCommand("intent"));
  EXPECT_EQ(app::findCommand("--version"), app::findCommand("version"));
}

// What each command sends is what its entry declares: nothing more, nothing less.
TEST_F(AppTest, EachCommandSendsExactlyTheVerbsItDeclares) {
  FakeDaemon d(dir_.path().string());
  // On Wi-Fi and mirroring already, so the interactive join ends at once.
  d.setReply(base::okEnvelope(base::Json{{"via", "wifi"}, {"ap", "streaming"}}) + "\n");
  // Keeps the file that logs --save writes inside the scratch folder.
  std::string saved = dir_.path().string() + "/support.txt";
  const std::vector<std::vector<std::string>> invocations = {
      {"devices"},
      {"pair"},
      {"unpair"},
      {"calibrate"},
      {"screenshot", "--output", "-"},
      {"screencapture"},
      {"io", "tap", "1,2"},
      {"io", "longpress", "1,2"},
      {"io", "swipe", "1,2,3,4"},
      {"io", "text", "hi"},
      {"io", "keys", "enter"},
      {"io", "button", "HOME"},
      {"device", "info"},
      {"device", "send", "stream on"},
      {"net"},
      {"net", "join"},
      {"listen"},
      {"logs", "--board"},
      {"logs", "--save", "--output", saved},
      {"daemon", "stop"},
      {"history"},
      {"intent"},
      {"memory"},
      {"report"},
      {"version"},
  };
  // Keyed by table entry, so the verbs of several invocations add up: the io lines together must
  // cover all that io declares.
  std::map<const app::Command*, std::set<std::string>> sent;
  size_t before = 0;
  for (const auto& args : invocations) {
    // clear() is needed because str() does not reset the end-of-file state a previous run may have
    // left. The two lines serve as network name and password for net join.
    in_.clear();
    in_.str("home\nsecret\n");
    run(args);
    const auto* command = app::findCommand(args[0]);
    ASSERT_NE(command, nullptr) << args[0];
    // Creates the entry even when nothing is sent, so a command such as version is still compared
    // and must declare no verbs.
    auto& verbs = sent[command];
    auto reqs = d.requestJson();
    // The fake daemon's list grows over the whole test; before marks where this run's requests
    // begin.
    for (size_t i = before; i < reqs.size(); i++) verbs.insert(reqs[i].value("cmd", ""));
    before = reqs.size();
  }
  for (const auto& c : app::commands()) {
    auto it = sent.find(&c);
    // upgrade needs a release to install (support_test); skill and mcp send nothing
    // and would write to the real home or read this process's input.
    if (it == sent.end()) {
      // A command newly added to the table fails here until it gets an invocation above or joins
      // these exceptions.
      EXPECT_TRUE(c.names[0] == "upgrade" || c.names[0] == "skill" || c.names[0] == "mcp")
          << c.names[0] << " is not tried";
      continue;
    }
    // Compared as sets, so order and repeats do not matter, such as the several net requests of
    // one join.
    EXPECT_EQ(it->second, std::set<std::string>(c.verbs.begin(), c.verbs.end())) << c.names[0];
  }
}

// No fake daemon is started: each of these command lines must be refused from its arguments alone,
// with exit code 1 and nothing on standard error.
TEST_F(AppTest, LocalFailuresAreEnvelopesOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first word is taken as the command, so --aim before io is an unknown command, though it is
  // accepted right after io. "1,2,3" fails on its count, while "1,2,3,x" has the right count and
  // fails on its last value.
  const Case cases[] = {
      {{"frobnicate"}, "not supported on Tapline"},
      {{"--aim", "io", "tap", "1,2"}, "not supported on Tapline"},
      {{"io"}, "usage: tapline io tap|longpress|swipe|text|keys|button ..."},
      {{"io", "text"}, "usage: tapline io text VALUE"},
      {{"io", "wiggle", "1"}, "not supported on Tapline"},
      {{"io", "tap", "1,2,3"}, "expected 2 comma-separated numbers, got \"1,2,3\""},
      {{"io", "swipe", "1,2,3,x"}, "bad coordinate \"x\""},
      {{"device", "reboot"}, "not supported on Tapline"},
      {{"device", "send"}, "not supported on Tapline"},
      {{"devices", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"version", "-h"}, "flag: help requested"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(run(c.args), 1) << c.args[0];
    EXPECT_EQ(out_.str(), base::errorEnvelope(c.error) + "\n");
    EXPECT_EQ(err_.str(), "");
  }
}

// Answered without a daemon; none runs in this test.
TEST_F(AppTest, VersionIsLocal) {
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out_.str(),
            "{\"status\":\"ok\",\"data\":{\"version\":\"" + app::BuildVersion() + "\"}}\n");
}

// Requests are compared as whole strings, so key order and defaults are fixed too: ms is 1000 and
// count 1 unless given, and aim appears only when set.
TEST_F(AppTest, CommandsBuildTheirRequests) {
  FakeDaemon d(dir_.path().string());
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  // Some forms to keep: -12,40 is a coordinate and not a flag; "10," and "20" are joined to "10,
  // 20" before parsing; in net join the first word is the name and the rest, joined by spaces, the
  // password. Without a password the text still ends in the NUL.
  const Case cases[] = {
      {{"devices"}, R"({"cmd":"devices"})"},
      {{"pair", "--device", "E5F6"}, R"({"cmd":"pair","device":"E5F6"})"},
      {{"io", "tap", "-12,40"},
       R"({"cmd":"tap","pts":[-12.0,40.0],"text":"-12,40","ms":1000,"count":1})"},
      {{"io", "tap", "100,200", "--aim", "--count", "2"},
       R"({"cmd":"tap","pts":[100.0,200.0],"text":"100,200","ms":1000,"aim":true,"count":2})"},
      {{"io", "--aim", "tap", "100,200", "--count", "2"},
       R"({"cmd":"tap","pts":[100.0,200.0],"text":"100,200","ms":1000,"aim":true,"count":2})"},
      {{"io", "longpress", "10,", "20", "--duration", "1500"},
       R"({"cmd":"longpress","pts":[10.0,20.0],"text":"10, 20","ms":1500,"count":1})"},
      {{"io", "text", "hello", "world"},
       R"({"cmd":"text","text":"hello world","ms":1000,"count":1})"},
      {{"io", "button", "HOME"}, R"({"cmd":"button","text":"HOME","ms":1000,"count":1})"},
      {{"device", "info"}, R"({"cmd":"info"})"},
      {{"device", "send", "stream", "on"}, R"({"cmd":"send","text":"stream on"})"},
      {{"net", "via", "ble"}, R"({"cmd":"net","text":"via ble"})"},
      {{"net", "join", "Home Net", "pass", "word"},
       R"({"cmd":"net","text":"join Home Net\u0000pass word"})"},
      {{"net", "join", "Home"}, R"({"cmd":"net","text":"join Home\u0000"})"},
      {{"listen", "mode", "local"}, R"({"cmd":"listen","text":"mode local"})"},
      {{"daemon", "stop"}, R"({"cmd":"stop"})"},
  };
  size_t seen = 0;
  for (auto& c : cases) {
    EXPECT_EQ(run(c.args), 0) << c.args[0];
    EXPECT_EQ(out_.str(), "{\"status\":\"ok\"}\n");
    auto reqs = d.requests();
    // Each run must add exactly one request, so an extra query before the real one would fail
    // here.
    ASSERT_EQ(reqs.size(), ++seen);
    EXPECT_EQ(reqs.back(), c.request);
  }
}

// While the link waits to move, the board's address is told once, and again only
// when it changes: not at every poll.
TEST_F(AppTest, InteractiveJoinTellsTheBoardsAddressOnlyWhenItChanges) {
  FakeDaemon d(dir_.path().string());
  // Atomic because the replier runs outside this thread, which is blocked in runNetJoin while it
  // waits for answers.
  std::atomic<int> polls{0};
  d.setReplier([&](const base::Json& req) {
    // Mirroring is reported as on, so the wait that follows the join ends at its first check.
    if (req.value("cmd", "") == "info")
      return base::okEnvelope(base::Json{{"ap", "streaming"}, {"name", "Tapline E5F6"}}) + "\n";
    // The join request is the one net request that carries text; answering it here keeps it out of
    // the poll count.
    if (req.value("text", "") != "") return base::okEnvelope(base::Json{{"via", "ble"}}) + "\n";
    int n = polls++;
    std::string ip = n < 8 ? "192.0.2.1" : "192.0.2.7";
    std::string via = n < 14 ? "ble" : "wifi";
    return base::okEnvelope(base::Json{{"via", via},
                                       {"prefer", "auto"},
                                       {"board", {{"mode", "sta"}, {"ip", ip}}}}) +
           "\n";
  });
  in_.str("home\nsecret\n");
  app::App a{&out_, &err_, &in_, -1, daemon::Client{dir_.path().string(), app::BuildVersion()},
             dir_.path().string()};
  // Polling every millisecond keeps the test quick, while the long limits keep a slow machine from
  // running into the timeout.
  app::NetJoinTimes fast{std::chrono::minutes(5), std::chrono::minutes(5), std::chrono::milliseconds(1)};
  ASSERT_EQ(app::runNetJoin(a, "", fast), 0) << out_.str() << err_.str();
  std::string said = err_.str();
  auto count = [&](const std::string& what) {
    int n = 0;
    for (auto at = said.find(what); at != std::string::npos; at = said.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("board is on Wi-Fi at 192.0.2.1; moving the link...\n"), 1) << said;
  EXPECT_EQ(count("board is on Wi-Fi at 192.0.2.7; moving the link...\n"), 1) << said;
  EXPECT_EQ(count("Done: commands and video now go over Wi-Fi (192.0.2.7).\n"), 1) << said;
}

TEST_F(AppTest, DeviceFromEnvironmentAndErrorReplies) {
  FakeDaemon d(dir_.path().string());
  ::setenv("TAPLINE_DEVICE", "a1b2", 1);
  // A well-formed error reply is printed as it came and gives exit code 1.
  d.setReply("{\"status\":\"error\",\"error\":\"board a1b2 not found\"}\n");
  EXPECT_EQ(run({"calibrate"}), 1);
  EXPECT_EQ(out_.str(), "{\"status\":\"error\",\"error\":\"board a1b2 not found\"}\n");
  // The lower-case value from the environment reaches the request unchanged.
  EXPECT_EQ(d.requests().back(), R"({"cmd":"calibrate","device":"a1b2"})");
  ::unsetenv("TAPLINE_DEVICE");
  // A reply that cannot be decoded is replaced by an error envelope, and its text is not passed
  // on.
  d.setReply("garbage\n");
  EXPECT_EQ(run({"devices"}), 1);
  EXPECT_EQ(out_.str(), base::errorEnvelope("bad response from the daemon") + "\n");
}

TEST_F(AppTest, ScreenshotWritesNumberedFilesAndReportsStaleness) {
  FakeDaemon d(dir_.path().string());
  // The hex escape ends at P, which is not a hex digit, so the first byte is 0x89.
  std::string png = "\x89PNG fake bytes";
  d.setReply(base::okEnvelope(base::Json{{"format", "png"},
                                         {"data", base::base64Encode(png)},
                                         {"Device", "a1b2c3d4e5f6"},
                                         {"width", 10},
                                         {"height", 20},
                                         {"warning", "video is stale"},
                                         {"video_age_ms", 7000}}) +
             "\n");
  // The trailing slash marks a folder, into which a generated name goes. ErrorsNameTheUsersPath
  // shows that a folder without the slash is refused.
  std::string folder = dir_.path().string() + "/";
  ASSERT_EQ(run({"screenshot", "--output", folder}), 0) << out_.str();
  auto first = base::parseJson(out_.str());
  ASSERT_TRUE(first);
  std::string path1 = (*first)["data"]["filePath"];
  EXPECT_EQ(*base::readFile(path1), png);
  EXPECT_EQ((*first)["data"]["stale"], true);
  EXPECT_EQ((*first)["data"]["video_age_ms"], 7000);
  EXPECT_EQ((*first)["data"]["width"], 10);
  EXPECT_EQ(path1.rfind(folder + "screenshot-a1b2c3d4e5f6-", 0), 0u);
  EXPECT_TRUE(base::endsWith(path1, ".png"));

  ASSERT_EQ(run({"screenshot", "--output", folder, "--format", "jpg", "--quality", "50"}), 0);
  // The user's jpg is sent as jpeg, and a scale that was not given is sent as 1.0.
  EXPECT_EQ(d.requests().back(),
            R"({"cmd":"screenshot","format":"jpeg","quality":50,"scale":1.0})");
  std::string path2 = (*base::parseJson(out_.str()))["data"]["filePath"];
  // Same second, same folder: a numbered name (the reply still says png).
  if (path2.substr(0, path2.size() - 6) == path1.substr(0, path1.size() - 4)) {
    // Cutting "-1.png", 6 characters, from the second path and ".png", 4 characters, from the
    // first leaves equal stems when both fell in the same second. If the clock moved on between
    // them, only the check that the paths differ applies.
    EXPECT_TRUE(base::endsWith(path2, "-1.png"));
  }
  EXPECT_NE(path1, path2);
}

// The reply has error before status and the output has status first, so the error is encoded anew
// and not copied through.
TEST_F(AppTest, ScreenshotErrorReplyIsPrintedAgain) {
  FakeDaemon d(dir_.path().string());
  d.setReply("{\"error\":\"format must be png or jpeg\",\"status\":\"error\"}\n");
  EXPECT_EQ(run({"screenshot", "--format", "gif"}), 1);
  EXPECT_EQ(out_.str(), "{\"status\":\"error\",\"error\":\"format must be png or jpeg\"}\n");
}

TEST(Coords, Table) {
  EXPECT_EQ(*app::coords(" 1.5, -2 ", 2), (std::vector<double>{1.5, -2}));
  EXPECT_EQ(app::coords("1,2", 4).error().message(),
            "expected 4 comma-separated numbers, got \"1,2\"");
  // The trailing comma makes a second, empty value: the count of 2 is right, so the error is about
  // the coordinate.
  EXPECT_EQ(app::coords("1,", 2).error().message(), "bad coordinate \"\"");
  // Numbers that are no place on a screen.
  for (const char* text : {"inf,5", "5,-inf", "nan,1", "1,NaN", "1,infinity"}) {
    // strtod and similar parsers accept these spellings as numbers, so a check for finite values
    // has to follow the parsing.
    auto r = app::coords(text, 2);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message().find("not a finite number"), std::string::npos)
        << r.error().message();
  }
}

// Non-finite numbers never reach the daemon (JSON would carry them as null).
TEST_F(AppTest, NonFiniteNumbersAreRefusedBeforeAnyRequest) {
  // Runs although nothing should arrive: any request sent by mistake would be recorded and fail
  // the last check.
  FakeDaemon d(dir_.path().string());
  EXPECT_EQ(run({"io", "tap", "inf,5"}), 1);
  EXPECT_EQ(
      out_.str(),
      "{\"status\":\"error\",\"error\":\"bad coordinate \\\"inf\\\": not a finite number\"}\n");
  EXPECT_EQ(run({"io", "swipe", "1,2,3,nan"}), 1);
  EXPECT_EQ(run({"screenshot", "--scale", "nan"}), 1);
  EXPECT_NE(out_.str().find("not a finite number"), std::string::npos) << out_.str();
  EXPECT_TRUE(d.requests().empty());
}

// The same fixture under another name, so that these tests form their own suite.
class SaveScreenshot : public AppTest {};

// Ten screenshots at once into one folder: ten files, each with its own picture.
TEST_F(SaveScreenshot, ConcurrentShotsIntoOneFolderNeverShareAName) {
  constexpr int kShots = 10;
  std::string folder = dir_.path().string() + "/";
  // Each thread writes only its own element, so the vector needs no lock; it has its full size
  // from the start and does not move.
  std::vector<base::Result<std::string>> paths(kShots, base::Error("not run"));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kShots; i++) {
    threads.emplace_back([&, i] {
      // Holds every thread until all ten have started, so that the writes overlap and compete for
      // the same generated name.
      ready++;
      while (ready < kShots) std::this_thread::yield();
      paths[static_cast<size_t>(i)] =
          app::saveScreenshot(folder, "a1b2c3d4e5f6", "png", "picture " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (int i = 0; i < kShots; i++) {
    ASSERT_TRUE(paths[static_cast<size_t>(i)].ok())
        << paths[static_cast<size_t>(i)].error().message();
    const std::string& p = *paths[static_cast<size_t>(i)];
    names.insert(p);
    // Distinct names alone would not show that one shot had overwritten another's content, so each
    // file is read back.
    EXPECT_EQ(*base::readFile(p), "picture " + std::to_string(i)) << p;
    EXPECT_EQ(p.rfind(folder + "screenshot-a1b2c3d4e5f6-", 0), 0u) << p;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kShots));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), {}),
            kShots);  // no temporary files left
}

TEST_F(SaveScreenshot, GeneratedNameTakesTheNextFreeSuffix) {
  std::string folder = dir_.path().string() + "/";
  auto first = app::saveScreenshot(folder, "dev", "jpeg", "one");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(base::endsWith(*first, ".jpg"));
  // Drops the four characters of ".jpg", which is the ending used for the jpeg format.
  std::string stem = first->substr(0, first->size() - 4);
  // Names that exist already, including one the next writer would try.
  std::ofstream(stem + "-1.jpg") << "taken";
  auto next = app::saveScreenshot(folder, "dev", "jpeg", "two");
  ASSERT_TRUE(next.ok());
  // If the second changed between the two calls, the new name has another stem and no suffix is
  // expected; the content checks below still hold.
  if (next->rfind(stem, 0) == 0) {
    EXPECT_EQ(*next, stem + "-2.jpg");  // same second
  }
  EXPECT_EQ(*base::readFile(stem + "-1.jpg"), "taken");
  EXPECT_EQ(*base::readFile(*next), "two");
}

// --output PATH writes the way a shell redirection would, except that a regular
// file is replaced whole or not at all.
TEST_F(SaveScreenshot, OutputPathIsWrittenTheWayAUserExpects) {
  std::string d = dir_.path().string();
  // Regular file: replaced.
  std::ofstream(d + "/plain.png") << "old";
  ASSERT_TRUE(app::saveScreenshot(d + "/plain.png", "dev", "png", "new").ok());
  EXPECT_EQ(*base::readFile(d + "/plain.png"), "new");

  // Link to a file in another folder: the target is replaced, the link stays.
  fs::create_directories(d + "/real");
  std::ofstream(d + "/real/shot.png") << "old";
  fs::create_symlink(d + "/real/shot.png", d + "/link.png");
  auto viaLink = app::saveScreenshot(d + "/link.png", "dev", "png", "through the link");
  ASSERT_TRUE(viaLink.ok()) << viaLink.error().message();
  // Renaming a new file onto the link's own name would have replaced the link, which is what this
  // guards against.
  EXPECT_TRUE(fs::is_symlink(d + "/link.png"));
  EXPECT_EQ(*base::readFile(d + "/real/shot.png"), "through the link");
  // The reported path is the one the user gave, not the target of the link.
  EXPECT_EQ(*viaLink, d + "/link.png");

  // Dangling link: its target is created.
  fs::create_symlink(d + "/real/later.png", d + "/dangling.png");
  ASSERT_TRUE(app::saveScreenshot(d + "/dangling.png", "dev", "png", "created").ok());
  EXPECT_TRUE(fs::is_symlink(d + "/dangling.png"));
  EXPECT_EQ(*base::readFile(d + "/real/later.png"), "created");

  // FIFO: the reader gets the bytes and the FIFO stays one.
  std::string fifo = d + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until its other end is opened too, so the reader needs a thread of its
  // own.
  auto reader = std::async(std::launch::async, [&] { return *base::readFile(fifo); });
  ASSERT_TRUE(app::saveScreenshot(fifo, "dev", "png", "down the pipe").ok());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "down the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // Character device: written, not replaced.
  ASSERT_TRUE(app::saveScreenshot("/dev/null", "dev", "png", "gone").ok());
  // Replacing by rename would put a regular file in the device's place.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(SaveScreenshot, ErrorsNameTheUsersPath) {
  std::string d = dir_.path().string();
  struct Case {
    std::string output;
    std::string expected;
  };
  fs::create_directories(d + "/folder");
  // The first path lacks its parent folder; the second is an existing folder named without a
  // trailing slash, which is treated as a file to write and refused.
  for (const Case& c :
       {Case{d + "/missing/x.png", "write " + d + "/missing/x.png: No such file or directory"},
        Case{d + "/folder", "write " + d + "/folder: is a directory"}}) {
    auto r = app::saveScreenshot(c.output, "dev", "png", "x");
    ASSERT_FALSE(r.ok()) << c.output;
    EXPECT_EQ(r.error().message(), c.expected);
    // The message must name the path the user typed and no temporary file used on the way.
    EXPECT_EQ(r.error().message().find(".tmp"), std::string::npos);
  }
  auto r = app::saveScreenshot(d + "/missing/", "dev", "png", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find(".tmp"), std::string::npos) << r.error().message();
  // The generated name holds the time, so only its fixed beginning can be checked.
  EXPECT_NE(r.error().message().find(d + "/missing/screenshot-dev-"), std::string::npos);
}

}  // namespace
