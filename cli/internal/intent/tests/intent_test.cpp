/*
 * Checks the intent file format and the intent store against real files in a scratch home folder.
 * Encode and Decode turn Items into portable text and back, while Save, Put, Load, Import and
 * Delete work on Intents kept in intents.json, with step pictures under intent-frames. A typical
 * store test writes a recorded run, saves an intent from it, then compares the returned Intent
 * with what Load and the disk show. The store calls take the home folder as an argument, so one
 * test can use a second folder as another home. Texts and error messages are mostly compared
 * exactly, so a change of wording, key order or spacing fails here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/intent/intent.h"
#include "tapline/video/image.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using namespace tapline;
using namespace tapline::intent;
using base::Json;

namespace {

// Encodes a small picture whose pixels run from shade to shade + 6. Different shades give
// different bytes, so a test can tell which screenshot a step received by comparing whole files.
std::string jpeg(uint8_t shade) {
  video::Image img(16, 24);
  for (size_t i = 0; i < img.pix.size(); i++) img.pix[i] = static_cast<uint8_t>(shade + i % 7);
  return *video::encodeJpeg(img, 80);
}

// Gives each test its own home folder, since gtest builds a new fixture object, and with it a new
// home_, for each test. The run writers fill runs/<id> under that folder, which is where Save
// looks when it is given a run id.
class IntentHome : public ::testing::Test {
 protected:
  std::string home() const { return home_.path().string(); }
  std::string store() const { return (home_.path() / "intents.json").string(); }

  // A run as the daemon records it: a task, a screenshot, then steps.
  void writeRun(const std::string& id, const std::vector<Json>& records,
                const std::map<std::string, std::string>& thumbs = {}) {
    fs::path dir = home_.path() / "runs" / id;
    fs::create_directories(dir);
    std::ofstream f(dir / "steps.jsonl");
    long long n = 1;
    // Each record is copied because n and t are added to it. n is the record's line number from 1
    // and counts tasks and screenshots too, so it differs from the step number that Save takes. t
    // is computed after n has moved on, so the first record gets 1700000002.5.
    for (Json r : records) {
      r["n"] = n++;
      r["t"] = 1700000000.5 + static_cast<double>(n);
      f << history::marshal(r) << "\n";
    }
    for (auto& [name, bytes] : thumbs) std::ofstream(dir / name, std::ios::binary) << bytes;
  }

  void writeSampleRun() {
    // Save numbers only the "step" records: 1 tap, 2 type, 3 failed tap, 4 longpress, 5 home.
    // Steps 1 and 2 follow screenshot 002.jpg, steps 3 to 5 follow 005.jpg. Many expectations
    // below rest on this layout, so adding or moving a record changes step numbers, frames and
    // error texts.
    writeRun("20260301-101500",
             {
                 {{"kind", "task"}, {"task", "post a photo"}, {"source", "cli"}},
                 {{"kind", "llm"},
                  {"role", "screenshot"},
                  {"width", 16},
                  {"height", 24},
                  {"frame", "002.jpg"}},
                 {{"kind", "step"}, {"action", "tap"}, {"x", 0.5}, {"y", 0.25}},
                 {{"kind", "step"}, {"action", "type"}, {"text", "hello <world> & co"}},
                 {{"kind", "llm"},
                  {"role", "screenshot"},
                  {"width", 16},
                  {"height", 24},
                  {"frame", "005.jpg"}},
                 {{"kind", "step"},
                  {"action", "tap"},
                  {"x", 0.9},
                  {"y", 0.9},
                  {"error", "pointer lost"}},
                 {{"kind", "step"}, {"action", "longpress"}, {"x", 0.1}, {"y", 0.1}, {"ms", 0}},
                 {{"kind", "step"}, {"action", "home"}},
             },
             {{"002.jpg", jpeg(10)}, {"005.jpg", jpeg(200)}});
  }

  testsupport::ScratchDir home_{"intent"};
};

// Returns a marker instead of failing, so a missing file shows up as a readable mismatch against
// the expected bytes.
std::string readAll(const std::string& path) {
  return base::readFile(path).value_or("<missing>");
}

}  // namespace

TEST(IntentFile, EncodeWritesTheAppsExactForm) {
  Item it;
  it.hints = {"use the <blue> button"};
  it.name = "Post & share";
  it.prompt = "Post the latest photo";
  // An action is itself JSON text held in a string, so its quotes come out escaped in the file.
  // The three picture bytes become the four base64 characters /9j/ with no padding, and the step
  // without a picture gets no "frame" key at all rather than a null.
  it.steps = {
      FileStep{R"({"action": "tap", "x": 0.5, "y": 0.25})", std::string("\xff\xd8\xff"), true},
      FileStep{R"({"action": "home"})", std::nullopt, false}};
  it.maxLoops = 3;
  // An item with no hints, steps or maxLoops shows that empty members are left out of the file.
  Item bare;
  bare.name = "b";
  bare.prompt = "p";
  bare.icon = "star";
  // Pins the exact bytes: two-space indent, this key order (which is not alphabetical, as maxLoops
  // follows steps), <, > and & left unescaped, and no newline at the end.
  const std::string want =
      "{\n"
      "  \"format\": 1,\n"
      "  \"intents\": [\n"
      "    {\n"
      "      \"hints\": [\n"
      "        \"use the <blue> button\"\n"
      "      ],\n"
      "      \"name\": \"Post & share\",\n"
      "      \"prompt\": \"Post the latest photo\",\n"
      "      \"steps\": [\n"
      "        {\n"
      "          \"action\": \"{\\\"action\\\": \\\"tap\\\", \\\"x\\\": 0.5, \\\"y\\\": 0.25}\",\n"
      "          \"frame\": \"/9j/\",\n"
      "          \"sure\": true\n"
      "        },\n"
      "        {\n"
      "          \"action\": \"{\\\"action\\\": \\\"home\\\"}\",\n"
      "          \"sure\": false\n"
      "        }\n"
      "      ],\n"
      "      \"maxLoops\": 3\n"
      "    },\n"
      "    {\n"
      "      \"icon\": \"star\",\n"
      "      \"name\": \"b\",\n"
      "      \"prompt\": \"p\"\n"
      "    }\n"
      "  ],\n"
      "  \"note\": \"blur faces\"\n"
      "}";
  EXPECT_EQ(Encode({it, bare}, "blur faces"), want);
  // An empty note drops the key instead of writing an empty string.
  EXPECT_EQ(Encode({bare}, "").find("note"), std::string::npos);
}

TEST(IntentFile, DecodeRefusesOrCleansWhatItMust) {
  // A real JPEG is needed here, because Decode drops a frame whose bytes are not a picture.
  const std::string pic = base::base64Encode(jpeg(50));
  struct Case {
    std::string name, file, error;
  };
  // Only a higher format number gets the advice to update; a wrong type or shape gets the general
  // message. The last text is nothing but spaces, which is not JSON either, so its own message
  // shows that the size is judged before the content.
  const Case refused[] = {
      {"newer format", R"({"format": 2, "intents": []})",
       "this intent file needs a newer version of tapline"},
      {"a list", R"([{"format": 1, "intents": []}])", "this isn't an Tapline intent file"},
      {"no intents", R"({"format": 1})", "this isn't an Tapline intent file"},
      {"format as text", R"({"format": "1", "intents": []})", "this isn't an Tapline intent file"},
      {"prompt as number", R"({"format": 1, "intents": [{"prompt": 7}]})",
       "this isn't an Tapline intent file"},
      {"not json", "format: 1", "this isn't an Tapline intent file"},
      {"too large", std::string(kMaxFileBytes + 1, ' '), "this file is too large"},
  };
  for (const auto& c : refused) {
    auto r = Decode(c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }

  // Three items go in and two come out, as the one whose prompt is blank after trimming is
  // dropped. Within the first item a bad action removes the whole step, while a bad frame costs
  // the step only its picture. A null icon counts as no icon.
  const std::string file = R"({"format": 1, "intents": [
      {"name": "  Spaced  ", "prompt": "  do it  ", "steps": [
          {"action": "{\"action\": \"tap\", \"x\": 0.1, \"y\": 0.2}", "frame": ")" +
                           pic + R"(", "sure": true},
          {"action": "tap at the top", "sure": true},
          {"action": "{\"action\": \"home\"}", "frame": "aGVsbG8=", "sure": false},
          {"action": "{\"action\": \"home\"}", "frame": "***not base64***", "sure": false}]},
      {"name": "empty", "prompt": "   "},
      {"prompt": "no name", "until": "done", "maxLoops": 4, "icon": null}]})";
  auto items = Decode(file);
  ASSERT_TRUE(items.ok()) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  const Item& a = (*items)[0];
  EXPECT_EQ(a.name, "Spaced");
  EXPECT_EQ(a.prompt, "do it");
  ASSERT_EQ(a.steps.size(), 3u);  // the step whose action is not an object is gone
  EXPECT_EQ(a.steps[0].frame, base::base64Decode(pic));
  EXPECT_EQ(a.steps[1].frame, std::nullopt);  // "hello" is not a picture
  EXPECT_EQ(a.steps[2].frame, std::nullopt);
  const Item& b = (*items)[1];
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.until, "done");
  EXPECT_EQ(b.maxLoops, 4);
  EXPECT_EQ(b.icon, std::nullopt);
}

TEST(IntentIDs, NewIDIsAnUpperCaseVersion4UUID) {
  // The fixed 4 is the UUID version. The first digit of the fourth group carries the variant bits
  // 10, which leaves only 8, 9, A or B.
  std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  auto a = NewID(), b = NewID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
  // The key is the lower-cased name and prompt joined by the byte 0x1f, which keeps "ab" + "c"
  // apart from "a" + "bc". The literal is split because d is a hex digit, and "\x1fdo" would be
  // read as a longer escape.
  EXPECT_EQ(key("Post", "Do IT"), std::string("post\x1f") + "do it");
}

TEST_F(IntentHome, SaveFromARunTakesItsReplayableStepsAndScreens) {
  writeSampleRun();
  // With a run and an empty step list, Save takes the steps that can be replayed and passes over
  // the others without an error. Blank hints are dropped as well.
  auto saved = Save(home(), " Post ", "post the photo", {"a", " ", "b"}, "20260301-101500", {});
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->hints, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(saved->refRun, "20260301-101500");
  // The failed tap and the long press are left out.
  ASSERT_EQ(saved->steps.size(), 3u);
  // The action text is rebuilt with "action" first and only the members the move needs; kind, n
  // and t from the record do not appear.
  EXPECT_EQ(saved->steps[0].action, R"({"action": "tap", "x": 0.5, "y": 0.25})");
  EXPECT_EQ(saved->steps[1].action, R"({"action": "type", "text": "hello <world> & co"})");
  EXPECT_EQ(saved->steps[2].action, R"({"action": "home"})");
  // Frames are numbered by position in the saved intent, not by step number in the run: home is
  // step 5 there but its picture is s03.jpg.
  EXPECT_EQ(saved->steps[0].frame, "s01.jpg");
  EXPECT_EQ(saved->steps[2].frame, "s03.jpg");
  // A step gets the latest screenshot recorded before it, so the tap has 002.jpg and home has
  // 005.jpg, copied byte for byte.
  EXPECT_EQ(readAll(FramePath(home(), saved->id, saved->steps[0])), jpeg(10));
  EXPECT_EQ(readAll(FramePath(home(), saved->id, saved->steps[2])), jpeg(200));
  struct stat st;
  ASSERT_EQ(::stat(frameFolder(home(), saved->id).c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds. Folder, pictures and store must
  // be open to the owner alone, because screenshots and prompts can show private content.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(FramePath(home(), saved->id, saved->steps[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Step numbers in order, repeats allowed.
  auto picked = Save(home(), "Twice", "x", {}, "20260301-101500", {5, 5, 2});
  // Steps 5, 5, 2 give home, home, type in that order. The repeated step takes up a frame number
  // of its own, so the third picture is still s03.jpg.
  ASSERT_TRUE(picked.ok()) << picked.error().message();
  ASSERT_EQ(picked->steps.size(), 3u);
  EXPECT_EQ(picked->steps[0].action, R"({"action": "home"})");
  EXPECT_EQ(picked->steps[1].action, R"({"action": "home"})");
  EXPECT_EQ(picked->steps[2].frame, "s03.jpg");

  auto loaded = Load(home());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].name, "Twice");  // newest first
}

TEST_F(IntentHome, SaveRefusals) {
  writeSampleRun();
  // No step of this run can be replayed: one failed and the other is a long press. It drives the
  // case where a run is named but nothing in it is usable.
  writeRun("20260301-120000",
           {{{"kind", "task"}, {"task", ""}, {"source", "cli"}},
            {{"kind", "step"}, {"action", "tap"}, {"x", 0.5}, {"y", 0.5}, {"error", "e"}},
            {{"kind", "step"}, {"action", "longpress"}, {"x", 0.5}, {"y", 0.5}, {"ms", 0}}});
  struct Case {
    std::string name, prompt;
    std::vector<std::string> hints;
    std::string run;
    std::vector<long long> steps;
    std::string error;
  };
  // Step numbers start at 1, so for a run of five steps both 0 and 6 are out of range. Asking for
  // an unusable step by number is an error, although the same step is skipped quietly when no
  // numbers are given. A run id becomes a folder name, which is why "../etc" is refused.
  const Case cases[] = {
      {" ", "p", {}, "", {}, "intent save needs --name and --prompt"},
      {"n", "", {}, "", {}, "intent save needs --name and --prompt"},
      {"n", "p", {"1", "2", "3", "4", "5", "6", "7"}, "", {}, "at most 6 hints"},
      {"n", "p", {}, "", {1}, "--steps needs --from-run"},
      {"n", "p", {}, "20260301-101500", {0}, "run 20260301-101500 has no step 0 (it has 5)"},
      {"n", "p", {}, "20260301-101500", {6}, "run 20260301-101500 has no step 6 (it has 5)"},
      {"n",
       "p",
       {},
       "20260301-101500",
       {3},
       R"(step 3 ({"action": "tap", "x": 0.9, "y": 0.9}) is not a replayable move that worked)"},
      {"n",
       "p",
       {},
       "20260301-101500",
       {4},
       R"(step 4 ({"action": "longpress", "ms": 0, "x": 0.1, "y": 0.1}) is not a replayable move that worked)"},
      {"n",
       "p",
       {},
       "20260301-120000",
       {},
       "run 20260301-120000 has no replayable steps (tap, swipe, type, key, home)"},
      {"n", "p", {}, "../etc", {}, "bad run id \"../etc\""},
  };
  for (const auto& c : cases) {
    auto r = Save(home(), c.name, c.prompt, c.hints, c.run, c.steps);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The cases share one home, so this single check at the end covers all of them.
  EXPECT_FALSE(fs::exists(store())) << "a refused save wrote the store";
}

TEST_F(IntentHome, SavingAgainByNameKeepsIDAndStepsUnlessARunIsGiven) {
  writeSampleRun();
  auto first = Save(home(), "Post", "old prompt", {}, "20260301-101500", {});
  ASSERT_TRUE(first.ok());
  // A second intent is saved in between so that "Post" is no longer first, and the later check
  // that it moved to the top means something.
  ASSERT_TRUE(Save(home(), "Other", "x", {}, "", {}).ok());

  // Names match without regard to case, and the new spelling replaces the old. With no run given,
  // the id, steps and refRun are carried over from the stored intent.
  auto again = Save(home(), "POST", "new prompt", {"h"}, "", {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->name, "POST");
  EXPECT_EQ(again->steps.size(), first->steps.size());
  EXPECT_EQ(again->refRun, first->refRun);
  auto list = Load(home());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first->id);  // moved to the top

  // With a run the steps and the screens are replaced.
  auto fromRun = Save(home(), "post", "p", {}, "20260301-101500", {2});
  ASSERT_TRUE(fromRun.ok());
  ASSERT_EQ(fromRun->steps.size(), 1u);
  // Step 2 is the typing, which was recorded after the first screenshot.
  EXPECT_EQ(readAll(FramePath(home(), fromRun->id, fromRun->steps[0])), jpeg(10));
  // The earlier save left three pictures and this one has a single step. A leftover s03.jpg would
  // mean the new frames were merged into the old folder instead of replacing it.
  EXPECT_FALSE(fs::exists(fs::path(frameFolder(home(), first->id)) / "s03.jpg"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(fs::path(home()) / "intent-frames"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{first->id}));  // no staging folder left
}

TEST_F(IntentHome, FindAndDelete) {
  writeSampleRun();
  auto a = Save(home(), "Same", "one", {}, "20260301-101500", {});
  ASSERT_TRUE(a.ok());
  auto list = Load(home());
  ASSERT_TRUE(list.ok());
  // A second intent of the same name can only come from outside (an import).
  Intent twin = (*list)[0];
  // The twin needs a different id to be a separate entry, and its steps are cleared so that it
  // refers to no pictures. Put stores the list as given and does not object to the equal names.
  twin.id = "0AB6C7D0-1111-4222-8333-444455556666";
  twin.steps.clear();
  list->push_back(twin);
  ASSERT_TRUE(Put(home(), *list).ok());

  // A name shared by two entries is refused rather than resolved to the first one, and the message
  // repeats the name as it was typed.
  auto several = Delete(home(), "same");
  ASSERT_FALSE(several.ok());
  EXPECT_EQ(several.error().message(), "several intents are named \"same\": use the id");
  auto none = Delete(home(), "nothing");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no intent \"nothing\" (see tapline intent list)");

  // An id is accepted in lower case and with spaces around it. It picks exactly one of the two
  // entries that share a name, and the frames folder goes with it.
  auto gone = Delete(home(), " " + base::toLower(a->id) + " ");
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_EQ(gone->id, a->id);
  EXPECT_FALSE(fs::exists(frameFolder(home(), a->id)));
  auto left = Load(home());
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, twin.id);
}

TEST_F(IntentHome, ExportedAndImportedAgainEqualsTheOriginal) {
  writeSampleRun();
  auto saved = Save(home(), "Post", "post the photo", {"h1", "h2"}, "20260301-101500", {});
  ASSERT_TRUE(saved.ok());
  Item original = ItemOf(home(), true, *saved);
  // Guards the comparisons below, which would also hold if the export had lost its pictures.
  ASSERT_TRUE(original.steps[0].frame.has_value());
  std::string file = Encode({original}, "");

  // Nothing creates this folder beforehand, so Import also has to make the home it writes to.
  fs::path other = home_.path() / "other";
  auto items = Decode(file);
  ASSERT_TRUE(items.ok()) << items.error().message();
  EXPECT_EQ(*items, std::vector<Item>{original});
  auto imported = Import(other.string(), *items);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  ASSERT_EQ(imported->added.size(), 1u);
  const Intent& back = imported->added[0];
  // The file carries no id, so the importing home gives the intent a new one. Equality is
  // therefore checked on the Items, which have no id either.
  EXPECT_NE(back.id, saved->id);
  EXPECT_EQ(ItemOf(other.string(), true, back), original);
  for (size_t i = 0; i < saved->steps.size(); i++)
    EXPECT_EQ(readAll(FramePath(other.string(), back.id, back.steps[i])),
              readAll(FramePath(home(), saved->id, saved->steps[i])));
  // Without screenshots nothing of the pictures travels.
  for (const auto& s : ItemOf(home(), false, *saved).steps) EXPECT_FALSE(s.frame.has_value());

  // The same file again adds nothing.
  auto twice = Import(other.string(), *Decode(file));
  ASSERT_TRUE(twice.ok());
  EXPECT_TRUE(twice->added.empty());
  // A match on name and prompt is counted as skipped and is not an error, so importing a file
  // again is harmless.
  EXPECT_EQ(twice->skipped, 1u);
}

TEST_F(IntentHome, ImportNamesNamelessItemsAndSkipsCollisions) {
  ASSERT_TRUE(Save(home(), "Existing", "Keep it", {}, "", {}).ok());
  // This character takes three bytes in UTF-8. The prompt is 40 characters or 120 bytes, which
  // tells a limit counted in characters from one counted in bytes.
  std::string longPrompt;
  for (int i = 0; i < 40; i++) longPrompt += "打";
  // The members are, in order: hints, icon, name, prompt, steps, until, maxLoops. An item collides
  // only when name and prompt both match, ignoring case, so "New" with prompt "two" is added
  // beside "New" with prompt "one".
  std::vector<Item> items = {
      Item{{}, std::nullopt, "", longPrompt, {}, std::nullopt, std::nullopt},
      Item{
          {}, std::nullopt, "EXISTING", "keep IT", {}, std::nullopt, std::nullopt},  // in the store
      Item{{}, std::nullopt, "New", "one", {}, std::nullopt, std::nullopt},
      Item{{}, std::nullopt, "new", "ONE", {}, std::nullopt, std::nullopt},  // earlier in this file
      Item{{}, std::nullopt, "New", "two", {}, "done", 2},
  };
  auto r = Import(home(), items);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->skipped, 2u);
  ASSERT_EQ(r->added.size(), 3u);
  // An item without a name is named after the first 30 characters of its prompt, here 90 bytes,
  // and no character is cut in half.
  std::string thirty;
  for (int i = 0; i < 30; i++) thirty += "打";
  EXPECT_EQ(r->added[0].name, thirty);
  auto all = Load(home());
  ASSERT_TRUE(all.ok());
  std::vector<std::string> names;
  for (auto& in : *all) names.push_back(in.name + "/" + in.prompt);
  // Imported items go in front of the existing ones as a block and keep the order they had in the
  // file.
  EXPECT_EQ(names, (std::vector<std::string>{thirty + "/" + longPrompt, "New/one", "New/two",
                                             "Existing/Keep it"}));
  EXPECT_EQ((*all)[2].until, "done");
  EXPECT_EQ((*all)[2].maxLoops, 2);
}

TEST_F(IntentHome, StoreKeepsWhatTheAppAddedAndRefusesADamagedFile) {
  const std::string appFile = R"([
  {
    "id": "6C1D2E3F-0000-4000-8000-000000000001",
    "name": "Morning",
    "prompt": "Open the news",
    "icon": "sun",
    "history": [
      {
        "run": "r1",
        "ok": true,
        "seconds": 12.5,
        "date": 1700000000
      }
    ],
    "until": "the feed shows",
    "maxLoops": 3,
    "colour": "blue"
  }
])";
  std::ofstream(store()) << appFile;
  auto list = Load(home());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_TRUE(Put(home(), *list).ok());
  // Loading and writing back must reproduce the text byte for byte, including 12.5, the
  // whole-number date and "colour", a member the Intent type keeps only as an extra.
  EXPECT_EQ(readAll(store()), appFile);

  // Saved again by name: icon and history stay, until and maxLoops do not.
  auto again = Save(home(), "morning", "Open the news at 7", {}, "", {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->icon, "sun");
  EXPECT_EQ(again->history.size(), 1u);
  EXPECT_FALSE(again->until.has_value());

  // A member of the wrong type, an object where a list belongs, and text that breaks off.
  const std::string damaged[] = {"[{\"id\": \"x\", \"name\": 5}]", "{\"id\": 1}",
                                 "[{\"id\": \"x\""};
  for (const auto& text : damaged) {
    // The temporary stream closes at the end of the statement, so the text is on disk before Load
    // reads it.
    std::ofstream(store(), std::ios::trunc) << text;
    auto l = Load(home());
    ASSERT_FALSE(l.ok()) << text;
    EXPECT_TRUE(base::startsWith(l.error().message(), "intents.json: ")) << l.error().message();
    EXPECT_FALSE(Save(home(), "n", "p", {}, "", {}).ok());
    EXPECT_FALSE(
        Import(home(), {Item{{}, std::nullopt, "n", "p", {}, std::nullopt, std::nullopt}}).ok());
    EXPECT_FALSE(Delete(home(), "x").ok());
    // Save, Import and Delete must fail without writing; treating a damaged store as empty would
    // replace the user's list.
    EXPECT_EQ(readAll(store()), text);
  }
}

TEST_F(IntentHome, DeleteNeverLeavesTheFramesFolder) {
  // An id that is a path must not let Delete remove anything outside intent-frames.
  fs::create_directories(home_.path() / "precious");
  std::ofstream(home_.path() / "precious" / "keep.txt") << "x";
  std::ofstream(store()) << R"([{"id": "../precious", "name": "evil", "prompt": "p",
      "steps": [{"action": "{}", "sure": true, "frame": "../../precious/keep.txt"}]}])";
  auto list = Load(home());
  ASSERT_TRUE(list.ok());
  // The entry still loads, but FramePath answers with an empty string for a frame that would
  // resolve outside intent-frames.
  EXPECT_EQ(FramePath(home(), (*list)[0].id, (*list)[0].steps[0]), "");
  auto gone = Delete(home(), "evil");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(fs::exists(home_.path() / "precious" / "keep.txt"));
}

TEST_F(IntentHome, AWriterKilledInTheMiddleOfAPutLeavesThePreviousList) {
  ASSERT_TRUE(Save(home(), "Keep", "me", {}, "", {}).ok());
  const std::string before = readAll(store());
  // The store is written through a .tmp file beside it. Making that name a pipe holds the writer
  // in the middle: opening it waits for the other end, and writing stops once the pipe is full.
  ASSERT_EQ(::mkfifo((store() + ".tmp").c_str(), 0600), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The prompts alone come to 200,000 bytes, well over the usual 64 KiB pipe buffer plus the
    // 4,096 bytes the parent reads, so the child cannot finish before it is killed.
    std::vector<Intent> many;
    for (int i = 0; i < 2000; i++)
      many.push_back(Intent{.id = std::to_string(i),
                            .name = "n" + std::to_string(i),
                            .prompt = std::string(100, 'p')});
    ::_exit(Put(home(), many).ok() ? 0 : 1);
  }
  int rd = ::open((store() + ".tmp").c_str(), O_RDONLY);
  ASSERT_GE(rd, 0);
  char buf[4096];
  // Data arriving proves that the child is already inside the write, so the kill cannot come too
  // early.
  ASSERT_GT(::read(rd, buf, sizeof buf), 0);
  ::kill(child, SIGKILL);
  // The read end stays open until the child has been reaped. Closing it sooner could end the child
  // with SIGPIPE, and WIFSIGNALED would be true for the wrong reason.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(rd);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readAll(store()), before);
  auto list = Load(home());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Keep");
}

// Builds valid JSON of the given depth: 3 gives [[[]]].
static std::string nestedArrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Unknown members are kept and copied; one nested far enough would exhaust the
// stack when copied, so such text is refused before it is parsed.
TEST(IntentFile, DeepNestingIsRefusedWherePlainNestingIsKept) {
  // Places the arrays in a member Decode does not know, so only their depth can decide between
  // refusal and acceptance.
  auto file = [](const std::string& extra) {
    return R"({"format": 1, "intents": [{"prompt": "p", "later": )" + extra + "}]}";
  };
  auto deep = Decode(file(nestedArrays(160000)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "this isn't an Tapline intent file");
  auto shallow = Decode(file(nestedArrays(20)));
  ASSERT_TRUE(shallow.ok()) << shallow.error().message();
  EXPECT_EQ(shallow->size(), 1u);
}

TEST_F(IntentHome, ADeeplyNestedStoreIsReportedNotCopied) {
  std::ofstream(store()) << R"([{"id": "x", "name": "n", "prompt": "p", "later": )" +
                                nestedArrays(160000) + "}]";
  auto l = Load(home());
  ASSERT_FALSE(l.ok());
  // The store names the limit, while Decode gives its general message for the same cause. The 20
  // arrays used next sit inside one list and one object, 22 levels in all, well below 128.
  EXPECT_EQ(l.error().message(), "intents.json: JSON nested more than 128 levels deep");
  std::ofstream(store(), std::ios::trunc)
      << R"([{"id": "x", "name": "n", "prompt": "p", "later": )" + nestedArrays(20) + "}]";
  auto ok = Load(home());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->at(0).extra["later"].dump(), nestedArrays(20));
}

TEST_F(IntentHome, ImportKeepsTheHintLimitOfSaving) {
  Item many{{}, std::nullopt, "Many", "p", {}, std::nullopt, std::nullopt};
  for (int i = 0; i < 50; i++) many.hints.push_back("hint " + std::to_string(i));
  // Eight hints are listed and two of them are blank, so counting before the blanks are dropped
  // would wrongly refuse this item.
  Item fine{{"a", " ", "b", "", "c", "d", "e", "f"}, std::nullopt, "Fine", "q", {}, std::nullopt,
            std::nullopt};  // six once the blank ones are dropped
  // The acceptable item comes first on purpose: one bad item refuses the whole import, and nothing
  // may be stored before all of them have been checked.
  auto refused = Import(home(), {fine, many});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "intent \"Many\": at most 6 hints");
  EXPECT_FALSE(fs::exists(store())) << "a refused file changed the store";

  auto r = Import(home(), {fine});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->added.size(), 1u);
  EXPECT_EQ(r->added[0].hints, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}
