// The intent and memory commands as a user types them, in-process, against a
// temporary agent home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../src/intent_memory.h"
#include "base/files.h"
#include "base/strings.h"
#include "tapline/app/app.h"
#include "tapline/app/mcp.h"
#include "tapline/history/history.h"
#include "tapline/memory/memory.h"
#include "tapline/video/image.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using namespace tapline;
using base::Json;

namespace {

// Each test gets its own scratch directory, which serves both as the agent home and as the working
// directory. run() builds a new App for every command, so a test that chains commands checks what
// the earlier ones stored on disk. ok() and error() wrap run() for the two outcomes.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so it is kept here and put back in
    // TearDown. TearDown runs before dir_ is destroyed, so the process has left the scratch
    // directory by then.
    cwd_ = fs::current_path();
    fs::current_path(dir_.path());  // relative output names land here
  }
  void TearDown() override { fs::current_path(cwd_); }

  struct Reply {
    int code;
    Json json;
    std::string raw;
  };
  // The input stream is empty, so a command that reads it meets the end at once. Output that isn't
  // JSON gives a null json, while raw keeps the text for failure messages and for checks on key
  // order.
  Reply run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    std::istringstream in;
    app::App a{&out, &err, &in, -1, daemon::Client{dir_.path().string(), app::BuildVersion()},
               dir_.path().string()};
    int code = a.Run(args);
    auto j = base::parseJson(out.str());
    return Reply{code, j ? *j : Json(), out.str()};
  }
  // EXPECT is used because ASSERT can't return from a function that gives a value. After a failure
  // the test goes on, and a reply without data hands back null.
  Json ok(const std::vector<std::string>& args) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.raw;
    EXPECT_EQ(r.json["status"], "ok") << r.raw;
    return r.json["data"];
  }
  // Usage mistakes and failed operations are both expected to exit with 1. The "<no error>"
  // fallback makes a reply without that field show up plainly in the comparison.
  std::string error(const std::vector<std::string>& args) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << r.raw;
    return r.json.value("error", "<no error>");
  }

  testsupport::ScratchDir dir_{"records"};
  fs::path cwd_;
};

// A tiny picture is enough, because the test looks at where the frame is stored and not at its
// pixels.
std::string jpeg() {
  video::Image img(8, 8);
  return *video::encodeJpeg(img, 80);
}

}  // namespace

// The order of commands matters. Both exports happen before the delete, so "x y  z.intent" can
// bring the deleted intent back and "both.intent" then holds nothing new.
TEST_F(Records, IntentCommandsFromSaveToImport) {
  fs::create_directories(dir_.path() / "runs" / "20260301-101500");
  {
    // A run written by hand: a task, a screenshot and two steps. The enclosing block closes the
    // stream, which flushes the records before any command reads them.
    std::ofstream f(dir_.path() / "runs" / "20260301-101500" / "steps.jsonl");
    f << history::marshal({{"n", 1}, {"t", 1.0}, {"kind", "task"}, {"task", ""}, {"source", "cli"}})
      << "\n";
    f << history::marshal(
             {{"n", 2}, {"t", 2.0}, {"kind", "llm"}, {"role", "screenshot"}, {"frame", "002.jpg"}})
      << "\n";
    f << history::marshal(
             {{"n", 3}, {"t", 3.0}, {"kind", "step"}, {"action", "tap"}, {"x", 0.5}, {"y", 0.5}})
      << "\n";
    f << history::marshal(
             {{"n", 4}, {"t", 4.0}, {"kind", "step"}, {"action", "type"}, {"text", "hi"}})
      << "\n";
    // The name matches the frame field of record 2, the screenshot that comes just before the
    // first step.
    std::ofstream(dir_.path() / "runs" / "20260301-101500" / "002.jpg", std::ios::binary) << jpeg();
  }
  // The step list "1, 2," has a space and a trailing comma, and both are accepted. The numbers
  // pick out the two step records, whose n is 3 and 4, so they count steps and not lines of the
  // run.
  Json saved = ok({"intent", "save", "--name", "x/y: z", "--prompt", "Say hi", "--hint", "h1",
                   "--hint", "h2", "--from-run", "20260301-101500", "--steps", "1, 2,"});
  std::string id = saved["id"];
  ASSERT_EQ(saved["steps"].size(), 2u);
  EXPECT_EQ(saved["from_run"], "20260301-101500");
  EXPECT_EQ(saved["hints"], Json({"h1", "h2"}));
  // The frame is listed under the intent's own folder and numbered by step, no longer as the run's
  // 002.jpg.
  EXPECT_EQ(saved["steps"][0]["frame"], (dir_.path() / "intent-frames" / id / "s01.jpg").string());
  EXPECT_EQ(saved["steps"][1]["step"], 2);
  // The shown form keeps its own key order.
  EXPECT_TRUE(base::startsWith(run({"intents", "show", "x/y:", "z"}).raw,
                               "{\"status\":\"ok\",\"data\":{\"id\":\"" + id + "\",\"name\""));

  // Without a subcommand, intent lists. The list gives hints and steps as counts, where save
  // returned the arrays themselves.
  Json list = ok({"intent"});
  ASSERT_EQ(list["intents"].size(), 1u);
  EXPECT_EQ(
      list["intents"][0],
      (Json{{"id", id}, {"name", "x/y: z"}, {"prompt", "Say hi"}, {"hints", 2}, {"steps", 2}}));

  Json noHints = ok({"intent", "save", "--name", "bare", "--prompt", "p"});
  // Indexing a non-const object adds a missing key as null, so this holds for a null field and for
  // an absent one. The contains check on from_run is stricter: that key must not be there.
  EXPECT_TRUE(noHints["hints"].is_null());
  EXPECT_FALSE(noHints.contains("from_run"));

  Json exported = ok({"intent", "export", "x/y: z", "--screenshots"});
  // Without --output the file goes to the working directory under the intent's name. The slash and
  // the colon each become a space, so "x/y: z" gives two spaces before the z.
  EXPECT_EQ(exported["filePath"], (dir_.path() / "x y  z.intent").string());
  EXPECT_EQ(exported["intents"], 1);
  EXPECT_EQ(exported["screenshots"], true);
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() / "x y  z.intent").c_str(), &st), 0);
  // Only the owner may read or write the export. The mask drops the file type bits that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Names and ids can be mixed in one export. The test makes no folder called out, and the reply
  // still gives an absolute path with "out/.." folded away.
  Json both = ok({"intent", "export", "bare", id, "--output", "out/../both.intent"});
  EXPECT_EQ(both["filePath"], (dir_.path() / "both.intent").string());

  EXPECT_EQ(error({"intent", "delete", "nope"}), "no intent \"nope\" (see tapline intent list)");
  Json del = ok({"intent", "delete", "x/y: z"});
  EXPECT_EQ(del, (Json{{"id", id}, {"message", "deleted x/y: z"}}));
  // Deleting an intent takes its frame folder along, so no pictures stay behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "intent-frames" / id));

  // The original name comes back with its slash and colon, so it is read from the file's content
  // and not from the file name.
  Json imported = ok({"intent", "import", "x y  z.intent"});
  EXPECT_EQ(imported, (Json{{"added", {"x/y: z"}}, {"skipped", 0}}));
  // "bare" was never deleted and "x/y: z" has just been restored, so both entries count as skipped
  // and the added list is empty, not missing.
  Json again = ok({"intent", "import", "both.intent"});
  EXPECT_EQ(again, (Json{{"added", Json::array()}, {"skipped", 2}}));
}

TEST_F(Records, IntentUsageAndFileErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // These relative names land in the scratch directory because SetUp moved there. Each temporary
  // stream closes at the end of its statement, before the import reads the file.
  std::ofstream("v2.intent") << R"({"format": 2, "intents": []})";
  std::ofstream("list.intent") << R"([1, 2])";
  // No run "r" exists in this home, yet the expected error is about "1,x": the step list is
  // checked before the run is looked up.
  const Case cases[] = {
      {{"intent", "rename"}, "usage: tapline intent list | show | save | delete | export | import"},
      {{"intent", "export"},
       "usage: tapline intent export NAME|ID... [--screenshots] [--output FILE]"},
      {{"intent", "import"}, "usage: tapline intent import FILE"},
      {{"intent", "import", "a", "b"}, "usage: tapline intent import FILE"},
      {{"intent", "import", "v2.intent"}, "this intent file needs a newer version of tapline"},
      {{"intent", "import", "list.intent"}, "this isn't an Tapline intent file"},
      {{"intent", "save", "--name", "n", "--prompt", "p", "--from-run", "r", "--steps", "1,x"},
       "--steps takes step numbers like 1,3,4"},
      {{"intent", "show", "ghost"}, "no intent \"ghost\" (see tapline intent list)"},
  };
  // The subcommand labels a failure, so each case needs at least two arguments.
  for (const auto& c : cases) EXPECT_EQ(error(c.args), c.error) << c.args[1];
}

// Each refused character turns into one space, the ends are trimmed, and a fixed name steps in
// when nothing is left.
TEST(IntentNames, FileNameReplacesWhatFileSystemsRefuse) {
  auto named = [](const std::string& n) {
    intent::Intent in;
    in.name = n;
    return app::fileName({in});
  };
  EXPECT_EQ(named("x/y: z"), "x y  z.intent");
  EXPECT_EQ(named("a\\b?c*d\"e<f>g|h"), "a b c d e f g h.intent");
  // All three signs become spaces, trimming leaves an empty name, and "Intent" takes its place.
  EXPECT_EQ(named(" /:? "), "Intent.intent");
  // Letters and symbols outside ASCII pass through unchanged.
  EXPECT_EQ(named("Café ☕"), "Café ☕.intent");
  // With more than one intent, the file gets the plural name and not the name of any of them.
  EXPECT_EQ(app::fileName({intent::Intent{}, intent::Intent{}}), "Intents.intent");
}

TEST_F(Records, ExportRefusesAFileOverTheAppsLimit) {
  intent::Item big;
  big.name = "big";
  // The prompt alone is kMaxFileBytes long, so the JSON around it makes the file larger still.
  big.prompt = std::string(intent::kMaxFileBytes, 'p');
  auto st = app::writeArchive((dir_.path() / "big.intent").string(), {big}, "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the file would be 23 MB, over the 25 MB the app takes");
  // A refused export leaves nothing at the target, not even a partial file.
  EXPECT_FALSE(fs::exists(dir_.path() / "big.intent"));
}

TEST_F(Records, MemoryCommands) {
  // Words typed without quotes are joined with spaces up to the first flag. The topic is lowered
  // and hyphenated, so "Rail Europe" is stored as "rail-europe".
  Json added = ok({"memory", "add", "Prefers", "window", "seats", "--kind", "preference", "--topic",
                   "Rail Europe"});
  EXPECT_EQ(added["kind"], "preference");
  EXPECT_EQ(added["topic"], "rail-europe");
  std::string id = added["id"];
  ok({"memory", "add", "朋友圈在发现页", "--topic", "wechat", "--kind", "app"});
  // Duplicates are found regardless of case, and the error names the entry that is already there.
  EXPECT_EQ(error({"memory", "add", "prefers WINDOW seats"}), "already remembered (" + id + ")");
  EXPECT_EQ(error({"memory", "add", "my", "password", "is", "x"}),
            "not kept: passwords, codes and card or ID numbers never are");

  Json list = ok({"memory"});
  EXPECT_EQ(list["file"], (dir_.path() / "memory" / "MEMORY.md").string());
  ASSERT_EQ(list["memories"].size(), 2u);

  // Neither entry contains "open", so the hit comes from the topic "wechat": a query doesn't have
  // to match in full, and topics are searched as well as text.
  Json found = ok({"memory", "search", "open", "wechat"});
  ASSERT_FALSE(found["memories"].empty());
  EXPECT_EQ(found["memories"][0]["topic"], "wechat");
  // recall answers like search, and finding nothing is a success with an empty list.
  EXPECT_TRUE(ok({"memory", "recall", "zzz"})["memories"].empty());
  // Each query word matches a different entry, so it is the limit that cuts the result to one.
  EXPECT_EQ(ok({"memory", "search", "window", "朋友圈", "--limit", "1"})["memories"].size(), 1u);

  Json exported = ok({"memory", "export", "--output", "mem.md"});
  EXPECT_EQ(exported, (Json{{"filePath", (dir_.path() / "mem.md").string()}, {"memories", 2}}));
  // The export equals the memory file byte for byte. The two fallbacks differ so that the check
  // still fails when neither file can be read.
  EXPECT_EQ(base::readFile("mem.md").value_or(""),
            base::readFile(memory::FilePath(dir_.path().string())).value_or("x"));

  Json gone = ok({"memory", "rm", id});
  EXPECT_EQ(gone, (Json{{"id", id}, {"message", "forgot: Prefers window seats"}}));
  // mem.md holds both entries and only one was forgotten, so one is added and the other counts
  // neither as added nor as updated. The second import changes nothing.
  EXPECT_EQ(ok({"memory", "import", "mem.md"}), (Json{{"added", 1}, {"updated", 0}}));
  EXPECT_EQ(ok({"memory", "import", "mem.md"}), (Json{{"added", 0}, {"updated", 0}}));

  EXPECT_EQ(error({"memory", "forget"}),
            "usage: tapline memory list | add TEXT | rm ID | search TEXT | export | import FILE");
  EXPECT_EQ(error({"memory", "import"}), "usage: tapline memory import FILE");
  EXPECT_EQ(error({"memory", "delete", "ffffffff"}), "no memory with id ffffffff (memory list)");
}

TEST(ReportRedaction, HidesAddressesTypedTextAndTheStatusBar) {
  const std::pair<const char*, const char*> ips[] = {
      {"ssh 10.0.0.12 now", "ssh [redacted] now"},
      {"1.2.3.4.5", "[redacted].5"},
      {"v1.2.3.4", "v1.2.3.4"},      // no word boundary before
      {"1234.1.1.1", "1234.1.1.1"},  // four digits in a group
      {"10.0.0.1a", "10.0.0.1a"},    // no word boundary after
      {"a 999.999.999.999", "a [redacted]"},
  };
  for (auto [in, want] : ips) EXPECT_EQ(app::redactIPv4(in), want) << in;

  video::Image img(960, 200);
  // A white picture means that any dark pixel in the result comes from the redaction.
  for (auto& p : img.pix) p = 255;
  intent::Item item;
  item.name = "to 192.168.1.10";
  item.prompt = "p";
  item.hints = {"at 8.8.8.8"};
  // Four kinds of step: typed text, a tap with a real picture, a tap whose frame can't be decoded,
  // and an action that isn't JSON.
  item.steps = {
      {R"({"action": "type", "text": "secret words", "reason": "login 1.1.1.1"})", std::nullopt,
       true},
      {R"({"action": "tap", "reason": "button at 10.1.1.1", "x": 0.5, "y": 0.5})",
       *video::encodePng(img), true},
      {R"({"action": "tap"})", std::string("not a picture"), true},
      {"not json", std::nullopt, false},
  };
  auto r = app::redacted(item);
  EXPECT_EQ(r.name, "to [redacted]");
  EXPECT_EQ(r.hints[0], "at [redacted]");
  // For a type action the reason is masked whole, like the text, and not just its address, since
  // it could repeat what was typed. The keys also come out in alphabetical order.
  EXPECT_EQ(r.steps[0].action, R"({"action": "type", "reason": "•••", "text": "•••"})");
  EXPECT_EQ(r.steps[1].action,
            R"({"action": "tap", "reason": "button at [redacted]", "x": 0.5, "y": 0.5})");
  EXPECT_EQ(r.steps[3].action, "not json");
  // A frame that can't be decoded is dropped and not passed on, because no band can be painted on
  // it.
  EXPECT_FALSE(r.steps[2].frame.has_value());
  ASSERT_TRUE(r.steps[1].frame.has_value());
  auto thumb = video::decodeImage(*r.steps[1].frame);
  ASSERT_TRUE(thumb.ok());
  // The picture shrinks from 960 to 480 wide and keeps its proportions, so 200 rows become 100.
  EXPECT_EQ(thumb->width, 480);
  EXPECT_EQ(thumb->height, 100);
  // Row 3 lies in the black band (7 rows), row 50 does not.
  EXPECT_LT(thumb->at(240, 3)[0], 30);
  // The bounds of 30 and 225 leave room for values that shift a little in scaling and encoding.
  EXPECT_GT(thumb->at(240, 50)[0], 225);
}

TEST(ReportMail, EscapesForAMailtoQuery) {
  // A space must be %20 here, because a plus sign would be read literally in a mailto link. For
  // the same reason a real plus is written as %2B.
  EXPECT_EQ(app::esc("Intent: a+b & c/d"), "Intent:%20a%2Bb%20%26%20c%2Fd");
  EXPECT_EQ(app::esc("line\n\nnext ~._-"), "line%0A%0Anext%20~._-");
  // Characters outside ASCII are escaped byte by byte, so this one gives three UTF-8 escapes.
  EXPECT_EQ(app::esc("好"), "%E5%A5%BD");
}

TEST_F(Records, McpToolsShareTheStores) {
  app::McpServer s;
  s.home = dir_.path().string();
  // The result goes through its JSON text and back, so the checks see what a client would receive.
  // A refusal also arrives as text, told apart by isError.
  auto call = [&](const std::string& name, const Json& args) {
    auto r = s.callTool(name, args);
    Json content = Json::parse(r.ToJson().dump());
    std::string text = content["content"][0]["text"];
    return std::make_pair(r.isError, text);
  };
  auto [addErr, added] =
      call("memory_add", {{"text", "Likes jazz"}, {"kind", 7}, {"topic", "Music App"}});
  ASSERT_FALSE(addErr) << added;
  Json entry = Json::parse(added);
  EXPECT_EQ(entry["kind"], "fact");  // a kind of the wrong type counts as none
  EXPECT_EQ(entry["topic"], "music-app");
  EXPECT_TRUE(base::startsWith(added, "{\"id\":"));  // the entry's own key order
  // These seven and "Likes jazz" make eight matches. A limit of -1 then yields five, so it means
  // neither none nor all of them.
  for (int i = 0; i < 7; i++)
    ASSERT_FALSE(call("memory_add", {{"text", "jazz note " + std::to_string(i)}}).first);
  auto [recallErr, recalled] = call("memory_recall", {{"query", "jazz"}, {"limit", -1}});
  ASSERT_FALSE(recallErr);
  EXPECT_EQ(Json::parse(recalled)["memories"].size(), 5u);
  auto [refused, why] = call("memory_add", {{"text", "PIN 1234"}});
  EXPECT_TRUE(refused);
  EXPECT_EQ(why, "not kept: passwords, codes and card or ID numbers never are");

  // The hint 3 isn't a string and is left out without failing the save, and an empty step list
  // needs no from_run.
  auto [saveErr, saved] = call("intent_save", {{"name", "Morning"},
                                               {"prompt", "Open the news"},
                                               {"hints", {"first tab", 3}},
                                               {"steps", Json::array()}});
  ASSERT_FALSE(saveErr) << saved;
  EXPECT_EQ(Json::parse(saved)["hints"], Json({"first tab"}));
  auto [listErr, list] = call("intent_list", Json::object());
  ASSERT_FALSE(listErr);
  EXPECT_EQ(Json::parse(list)["intents"][0]["name"], "Morning");
  // The name is found although its case differs from the saved one.
  auto [showErr, shownText] = call("intent_show", {{"name", "morning"}});
  ASSERT_FALSE(showErr);
  EXPECT_EQ(Json::parse(shownText)["prompt"], "Open the news");
  auto [missingErr, missing] =
      call("intent_save", {{"name", "x"}, {"prompt", "y"}, {"from_run", "none"}, {"steps", {1}}});
  EXPECT_TRUE(missingErr);
  EXPECT_EQ(missing, "no run none (see tapline history list)");
}

// The size is known before a byte is read: a sparse file of 300 MB is refused at
// once, and a device that never ends is read no further than the limit.
TEST_F(Records, ImportsRefuseFilesOverTheLimitBeforeReadingThem) {
  {
    std::ofstream sparse("big.intent");
  }
  // Growing the empty file this way sets its size without writing data, so the test stays quick
  // and takes hardly any disk space.
  ASSERT_EQ(::truncate("big.intent", 300'000'000), 0);
  const std::vector<std::string> cases[] = {
      {"intent", "import", "big.intent"},
      {"intent", "import", "/dev/zero"},
      {"memory", "import", "big.intent"},
      {"memory", "import", "/dev/zero"},
  };
  for (const auto& args : cases) EXPECT_EQ(error(args), "this file is too large") << args[2];
  // The refused memory imports must not create the memory file either.
  EXPECT_FALSE(fs::exists(memory::FilePath(dir_.path().string())));
}

TEST_F(Records, MemoryTextAndUsageAsTyped) {
  // The leading brackets have to come back as plain text and not be taken for a topic, both in the
  // reply and when the list reads the entry again.
  Json added = ok({"memory", "add", "[[x]]", "hello", "world"});
  EXPECT_EQ(added["text"], "[[x]] hello world");
  EXPECT_FALSE(added.contains("topic"));
  Json list = ok({"memory", "list"});
  ASSERT_EQ(list["memories"].size(), 1u);
  EXPECT_EQ(list["memories"][0]["text"], "[[x]] hello world");
  EXPECT_FALSE(list["memories"][0].contains("topic"));

  const std::string usage =
      "usage: tapline memory list | add TEXT | rm ID | search TEXT | export | import FILE";
  for (const char* rm : {"rm", "remove", "delete"}) EXPECT_EQ(error({"memory", rm}), usage) << rm;
  // The three calls without an id were usage errors, so the one entry must still be there.
  EXPECT_EQ(ok({"memory", "list"})["memories"].size(), 1u);
}
