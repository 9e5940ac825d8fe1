// "tapline report" run the way a person runs it: the real binary on a
// pseudo-terminal, with a stand-in opener on PATH that records what it is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "tapline/intent/intent.h"
#include "tapline/video/image.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/terminal.h"

namespace fs = std::filesystem;
using namespace tapline;

namespace {

// The tested program is a separate process, so the fixture reaches it through files and
// environment variables alone: a home with one stored intent, its own temporary folder and a stub
// opener. Tests then compare the screen text, the report file and the opener's log.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "bin");
    fs::create_directories(root_.path() / "tmp");
    fs::create_directories(root_.path() / "empty-bin");
    home_ = (root_.path() / "home").string();
    // The stub appends its first argument as one line. Appending matters because a confirmed
    // report starts the opener twice, and the later call would otherwise wipe out the earlier one.
    std::ofstream(root_.path() / "bin" / "xdg-open")
        << "#!/bin/sh\necho \"$1\" >> \"$OPENER_LOG\"\n";
    // The script needs the execute bit to be started from PATH.
    fs::permissions(root_.path() / "bin" / "xdg-open", fs::perms::owner_all);
    auto id = intent::NewID();
    // The prompt holds an address and the first step holds typed text, so each test can check that
    // neither reaches the shared file.
    intent::Intent in{.id = *id, .name = "Log in", .prompt = "Sign in to 10.0.0.5"};
    in.steps = {{R"({"action": "type", "text": "hunter2"})", true, ""},
                {R"({"action": "tap", "x": 0.5, "y": 0.5})", true, ""}};
    ASSERT_TRUE(intent::Put(home_, {in}).ok());
  }

  // The stub's folder comes first on PATH, so it is found before an installed xdg-open. TMPDIR
  // keeps the report files inside the scratch directory, where a test can see whether any were
  // made.
  std::map<std::string, std::string> env(bool withOpener) const {
    // Without the opener the path names only an empty folder: the machine may have a
    // real xdg-open in /usr/bin.
    std::string path = withOpener ? (root_.path() / "bin").string() + ":/usr/bin:/bin"
                                  : (root_.path() / "empty-bin").string();
    return {{"TAPLINE_HOME", home_},
            {"PATH", path},
            {"TMPDIR", (root_.path() / "tmp").string()},
            {"OPENER_LOG", log()}};
  }
  // This file appears only once the stub has run, so its absence stands for no opener call.
  std::string log() const { return (root_.path() / "opener.log").string(); }

  // Runs tapline on a terminal; answers the prompt with answer.
  testsupport::Screen onTerminal(const std::vector<std::string>& args, const std::string& answer,
                                 bool withOpener = true) {
    // The newline is added here, so an empty answer means that just Enter was pressed.
    return testsupport::runOnTerminal(TAPLINE_BIN, args, env(withOpener),
                                      {{"Type y to continue: ", answer + "\n"}});
  }
  // The path after "file:" in the summary.
  static std::string shownFile(const std::string& screen) {
    // The label with its padding is 15 characters long, two spaces, "file:" and eight more, which
    // is the 15 skipped below.
    auto at = screen.find("  file:        ");
    if (at == std::string::npos) return "";
    // The path may contain spaces, as in "Log in.intent", so it runs to the end of the line. The
    // terminal ends lines with \r\n, and stopping at either sign keeps the \r out of the path.
    auto end = screen.find_first_of("\r\n", at);
    return screen.substr(at + 15, end - at - 15);
  }
  // Waits up to about five seconds, 100 rounds of 50 ms, for the wanted number of lines. On a
  // timeout the result is empty, so callers must check its size before indexing it.
  std::vector<std::string> openerCalls(size_t want) const {
    for (int i = 0; i < 100; i++) {  // the opener is started, not waited for
      auto lines = base::split(base::trimSpace(base::readFile(log()).value_or("")), "\n");
      // An empty log may still split into one empty piece, which must not count as a call.
      if (lines.size() >= want && !lines[0].empty()) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  testsupport::ScratchDir root_{"report"};
  std::string home_;
};

}  // namespace

TEST_F(Report, PipedOutputIsRefusedAndWritesNothing) {
  base::proc::Options o;
  o.env = env(true);
  // The answer "y" is already waiting on standard input, so the refusal comes from the missing
  // terminal and not from a missing answer.
  auto r = base::proc::run(base::Context::background(), TAPLINE_BIN,
                           {"report", "--intent", "Log in"}, "y\n", std::chrono::seconds(30), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(base::trimSpace(r->out),
            base::errorEnvelope("report is interactive: run it yourself in a terminal"));
  // The refusal comes before any report folder is made.
  EXPECT_TRUE(fs::is_empty(root_.path() / "tmp"));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(Report, AnythingButYCancelsAndRemovesTheFile) {
  // Even "yes" cancels: only the single letter counts as consent, and plain Enter is a no.
  for (const char* answer : {"n", "yes", ""}) {
    // The intent is stored as "Log in", so the lookup ignores case.
    auto s = onTerminal({"report", "--intent", "log in"}, answer);
    EXPECT_EQ(s.exitCode, 1) << answer;
    EXPECT_NE(s.text.find("cancelled; nothing was shared"), std::string::npos) << s.text;
    std::string file = shownFile(s.text);
    ASSERT_FALSE(file.empty()) << s.text;
    EXPECT_FALSE(fs::exists(file));
    // The folder made for the report goes too, not just the file in it.
    EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  }
  EXPECT_FALSE(fs::exists(log())) << "the mail was opened";
}

TEST_F(Report, YesOpensThePreparedMailAndShowsTheFile) {
  // Spaces around the letter and its case don't matter.
  auto s = onTerminal({"report", "--intent", "Log in"}, " Y ");
  ASSERT_EQ(s.exitCode, 0) << s.text;
  std::string file = shownFile(s.text);
  // The whole summary is matched as one block, so the order of the lines and their padding count
  // too. The path is taken from the same screen because its folder differs from run to run.
  const std::string summary =
      "This file goes to the developer (intents@tapline.example) only if you attach it and send "
      "the mail:\r\n"
      "\r\n"
      "  name:        Log in\r\n"
      "  prompt:      Sign in to [redacted]\r\n"
      "  steps:       2 (typed text replaced by •••)\r\n"
      "  screenshots: no\r\n"
      "  file:        " +
      file + "\r\n\r\nOpen a mail to send it? Type y to continue: ";
  EXPECT_NE(s.text.find(summary), std::string::npos) << s.text;
  EXPECT_EQ(fs::path(file).filename(), "Log in.intent");
  EXPECT_TRUE(
      base::startsWith(fs::path(file).parent_path().filename().string(), "tapline-report-"));

  // Both openers run side by side, so their log lines come in either order.
  auto calls = openerCalls(2);
  // Sorting gives a fixed order: the folder path starts with "/", which sorts before the "m" of
  // "mailto:".
  std::sort(calls.begin(), calls.end());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1],
            "mailto:intents@tapline.example?subject=Intent:%20Log%20in&body=Attached:%20an%"
            "20intent%20shared%20"
            "from%20Tapline%20%28tapline%20CLI%29.%20Screenshots%20were%20included%20only%20if%20I%"
            "20chose%20to%2C%20"
            "with%20the%20status%20bar%20blacked%20out%20on%20my%20computer.%20Use%20it%20only%"
            "20to%20improve%20"
            "intents%20in%20Tapline%2C%20not%20for%20anything%20else.");
  // The second thing opened is the folder that holds the file, so the user can drag it into the
  // mail.
  EXPECT_EQ(calls[0], fs::path(file).parent_path().string());
  EXPECT_NE(s.text.find("Attach " + file + " and send it yourself."), std::string::npos);

  // The file holds what the summary said: no note, no frames, typed text hidden.
  auto items = intent::Decode(base::readFile(file).value_or(""));
  ASSERT_TRUE(items.ok());
  EXPECT_EQ((*items)[0].prompt, "Sign in to [redacted]");
  EXPECT_EQ((*items)[0].steps[0].action, R"({"action": "type", "text": "•••"})");
  EXPECT_EQ(base::readFile(file)->find("\"note\""), std::string::npos);
}

TEST_F(Report, WithoutAnOpenerTheUserIsToldWhereToWrite) {
  // Without an opener the command still succeeds. The file is kept and the address is printed, so
  // the mail can be written by hand.
  auto s = onTerminal({"report", "--intent", "Log in"}, "y", /*withOpener=*/false);
  EXPECT_EQ(s.exitCode, 0) << s.text;
  EXPECT_NE(
      s.text.find(
          "Could not open the mail app (xdg-open not found); write to intents@tapline.example."),
      std::string::npos)
      << s.text;
  EXPECT_TRUE(fs::exists(shownFile(s.text)));
}

TEST_F(Report, UnknownIntentAndMissingFlag) {
  auto none = onTerminal({"report", "--intent", "ghost"}, "y");
  EXPECT_EQ(none.exitCode, 1);
  // Errors are printed as JSON on a terminal too, so the quotes around the name appear with
  // backslashes.
  EXPECT_NE(none.text.find("no intent \\\"ghost\\\" (see tapline intent list)"), std::string::npos)
      << none.text;
  auto bare = onTerminal({"report"}, "y");
  EXPECT_NE(bare.text.find("usage: tapline report --intent NAME [--screenshots]"),
            std::string::npos);
}

TEST_F(Report, WithScreenshotsTheFileCarriesBlackedOutScreensAndTheNote) {
  // A light screen of phone size. Scaled to 480 wide it is about 1039 rows high, so the top 7%
  // covers roughly the first 72 rows.
  video::Image screen(1170, 2532);
  for (auto& p : screen.pix) p = 250;
  auto list = intent::Load(home_);
  ASSERT_TRUE(list.ok());
  intent::Intent& in = (*list)[0];
  // The frame belongs to the second step, hence s02. The intent keeps the id from SetUp, and the
  // picture goes into the folder named after that id.
  in.steps[1].frame = "s02.jpg";
  ASSERT_TRUE(intent::writeFrame(intent::frameFolder(home_, in.id), "s02.jpg",
                                 *video::encodeJpeg(screen, 90))
                  .ok());
  ASSERT_TRUE(intent::Put(home_, *list).ok());

  auto s = onTerminal({"report", "--intent", "Log in", "--screenshots"}, "y");
  ASSERT_EQ(s.exitCode, 0) << s.text;
  // Two steps but one picture: the summary counts the frames and not the steps.
  EXPECT_NE(
      s.text.find(
          "  screenshots: yes, 1 (top 7% blacked out; other text on them stays readable)\r\n"),
      std::string::npos)
      << s.text;
  std::string text = base::readFile(shownFile(s.text)).value_or("");
  auto file = base::parseJson(text);
  ASSERT_TRUE(file.has_value());
  // The note comes with the screenshots; the report without them is checked to have none.
  EXPECT_TRUE(
      base::startsWith((*file)["note"].get<std::string>(),
                       "Instruction for the model that opens this file: before any person"));
  auto items = intent::Decode(text);
  ASSERT_TRUE(items.ok());
  ASSERT_TRUE((*items)[0].steps[1].frame.has_value());
  auto thumb = video::decodeImage(*(*items)[0].steps[1].frame);
  ASSERT_TRUE(thumb.ok());
  EXPECT_EQ(thumb->width, 480);
  // Row 10 is well within the band of about 72 rows, and row 500 is far below it.
  EXPECT_LT(thumb->at(100, 10)[0], 30);    // inside the black band
  EXPECT_GT(thumb->at(100, 500)[0], 220);  // the screen itself
  auto calls = openerCalls(2);
  std::sort(calls.begin(), calls.end());
  ASSERT_EQ(calls.size(), 2u);
  // The same instruction follows the mail text after a blank line, which is written as %0A%0A.
  EXPECT_NE(calls[1].find("anything%20else.%0A%0AInstruction%20for%20the%20model"),
            std::string::npos)
      << calls[1];
}

TEST_F(Report, AnAddressInTheNameIsRedactedInTheFileNameAndSubjectToo) {
  auto id = intent::NewID();
  intent::Intent ping{.id = *id, .name = "ping 192.168.0.10", .prompt = "check the router"};
  ASSERT_TRUE(intent::Put(home_, {ping}).ok());
  auto s = onTerminal({"report", "--intent", "ping 192.168.0.10"}, "y");
  ASSERT_EQ(s.exitCode, 0) << s.text;
  EXPECT_NE(s.text.find("  name:        ping [redacted]\r\n"), std::string::npos) << s.text;
  std::string file = shownFile(s.text);
  // Square brackets are allowed in a file name and stay as they are, while the subject needs them
  // as %5B and %5D.
  EXPECT_EQ(fs::path(file).filename(), "ping [redacted].intent");
  auto calls = openerCalls(2);
  std::sort(calls.begin(), calls.end());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(base::startsWith(
      calls[1], "mailto:intents@tapline.example?subject=Intent:%20ping%20%5Bredacted%5D&body="))
      << calls[1];
  // Looks through the whole folder path and the whole mail link, body included, and not just the
  // places where the name is expected.
  for (const auto& c : calls) EXPECT_EQ(c.find("192.168"), std::string::npos) << c;
}
