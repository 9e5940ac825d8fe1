/*
 * Checks the memory module from its text form up to the file on disk. The plain tests call Parse,
 * Render, Merged, Recall and the text helpers on values in memory; those on the MemoryHome fixture
 * go through Add, Remove, Import, Load and Save in a scratch folder and then look at the file
 * itself. Several tests start from kAppFile, whose exact bytes must survive a parse and a render.
 * The last fixture part forks a child to show what a killed save leaves behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "tapline/memory/memory.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using namespace tapline::memory;

namespace {

// A file as the phone app exports it: every kind, a topic, Chinese text.
const char* kAppFile =
    "<!-- 2026-03-01 09:15:00 [a1b2c3d4] -->\n"
    "#preference Reply to my mother in Chinese\n"
    "\n"
    "<!-- 2026-03-02 18:40:05 [0f0e0d0c] -->\n"
    "#app [[wechat]] 朋友圈 is under Discover, the second tab\n"
    "\n"
    "<!-- 2026-03-03 07:00:59 [99aa88bb] -->\n"
    "#fact [[wechat-pay]] The card ending 12 is the default\n";

// Builds the expected times in the local zone, as Parse reads them, so the tests hold in any time
// zone. The -1 leaves the choice of daylight saving time to the C library.
std::time_t local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Gives a test its own agent home, and ways to put bytes into the memory file and read them back
// without going through Save and Load.
class MemoryHome : public ::testing::Test {
 protected:
  std::string home() const { return home_.path().string(); }
  std::string file() const { return FilePath(home()); }
  void writeFile(const std::string& text) {
    fs::create_directories(fs::path(file()).parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A file that cannot be read gives "<missing>", so a comparison fails with a readable value.
  std::string readBack() const { return base::readFile(file()).value_or("<missing>"); }

  testsupport::ScratchDir home_{"memory"};
};

}  // namespace

TEST(MemoryFormat, RenderOfParseGivesTheAppFileBack) {
  auto entries = Parse(kAppFile);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (Entry{"a1b2c3d4", local(2026, 3, 1, 9, 15, 0), "preference", "",
                               "Reply to my mother in Chinese"}));
  EXPECT_EQ(entries[1].topic, "wechat");
  EXPECT_EQ(entries[1].text, "朋友圈 is under Discover, the second tab");
  EXPECT_EQ(entries[2].kind, "fact");
  EXPECT_EQ(entries[2].topic, "wechat-pay");
  // Compared byte for byte: date padding, topic brackets and the empty line between entries all
  // have to match.
  EXPECT_EQ(Render(entries), kAppFile);
  EXPECT_EQ(Render({}), "");
}

// Each line tries one rule of Parse. A header waits across stray lines for the next "#" line, a
// later header replaces it, and a "#" line without a waiting header is dropped. That leaves two
// entries out of three valid headers.
TEST(MemoryFormat, ParseToleratesWhatOtherEditorsLeave) {
  // A fixed time makes the fallback for the impossible 30 February an exact value to compare with.
  const std::time_t now = 1700000000;
  const char* text =
      "# My notes\r\n"                                 // heading with no header: ignored
      "<!-- 2026-01-01 10:00:00 [deadbeef] -->\r\n"    // replaced by the next header
      "  <!-- 2026-02-30 10:00:00 [cafe01] -->  \r\n"  // no such day: the current time
      "some stray line\r\n"
      "#reminder   Water the plants\r\n"  // unknown kind becomes fact
      "<!-- 2026-01-05 08:00:00 [ab] --> <!-- x -->\r\n"
      "#app [[maps]]\r\n"  // topic with an empty text
      "<!-- no id here -->\r\n"
      "#fact orphan\r\n";
  auto entries = Parse(text, now);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Entry{"cafe01", now, "fact", "", "Water the plants"}));
  // This header is found even though another comment follows it on the line, and an entry with an
  // empty text is still read.
  EXPECT_EQ(entries[1], (Entry{"ab", local(2026, 1, 5, 8, 0, 0), "app", "maps", ""}));
}

TEST(MemoryFormat, JsonFormOmitsAnEmptyTopic) {
  Entry e{"0a0b0c0d", 0, "fact", "", "x"};
  auto j = toJson(e);
  std::vector<std::string> keys;
  // The order is checked too: the keys come out as toJson put them in.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "date", "kind", "text"}));
  e.topic = "maps";
  EXPECT_EQ(toJson(e)["topic"], "maps");
  // RFC 3339 with the local zone: date, "T", time, and "Z" or an offset.
  std::string date = j["date"];
  // The shortest form is 19 characters and a "Z"; with an offset such as "+02:00" it is 25.
  EXPECT_EQ(date.size() >= 20, true) << date;
  EXPECT_EQ(date[10], 'T') << date;
}

// The cases cover both ways a text is caught, by a listed word and by a run of digits. "card 4111
// 1111 1111 1111" is caught by its digits, as "card" alone is not listed, while "pin 0000" is
// caught by the word, as four digits are too few.
TEST(MemorySecrets, SensitiveTexts) {
  struct Case {
    const char* text;
    bool sensitive;
  };
  const Case cases[] = {
      {"My Password is hunter2", true},
      {"the wifi PASSCODE", true},
      {"银行卡 in the drawer", true},
      {"验证码 comes by SMS", true},
      {"call 138 0013 8000 for the office", true},
      {"card 4111 1111 1111 1111", true},
      {"code 123456 then 7", false},  // six digits then a letter run: no seven-character run
      {"the code is 1234567", true},
      {"tel 12-34-567", true},
      {"pin 0000", true},
      {"spinach for dinner", false},  // "pin" without the following space inside a word
      {"I like 2 sugars and 3 eggs", false},
      {"meet at 10 - 12", true},  // seven number-like characters
      {"meet at 9 - 12", false},
      {"猫的名字叫小白", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Sensitive(c.text), c.sensitive) << c.text;
}

// Covers runs of separators, punctuation at the end, a hyphen that stays, letters beyond ASCII and
// an empty topic.
TEST(MemoryTopic, Slugs) {
  const std::pair<const char*, const char*> cases[] = {
      {"WeChat Pay", "wechat-pay"}, {"  Apple   Maps!! ", "apple-maps"},
      {"e-mail", "e-mail"},         {"微信 支付", "微信-支付"},
      {"Café/Bar", "café-bar"},     {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(TopicSlug(in), want) << in;
}

// Pairs reach across spaces and commas: "b, c" gives "bc". A single character stands for itself,
// and a text of punctuation alone gives nothing.
TEST(MemoryRecall, BigramsSpanWordsAndSkipPunctuation) {
  EXPECT_EQ(Bigrams("Ab, c"), (std::set<std::string>{"ab", "bc"}));
  EXPECT_EQ(Bigrams("微信支付。"), (std::set<std::string>{"微信", "信支", "支付"}));
  EXPECT_EQ(Bigrams(" X! "), (std::set<std::string>{"x"}));
  EXPECT_TRUE(Bigrams(" ,.!?。").empty());
}

TEST(MemoryRecall, RanksEnglishAndChineseQueries) {
  std::vector<Entry> entries = {
      {"00000001", 0, "fact", "", "The dentist is on Friday mornings"},
      {"00000002", 0, "app", "wechat", "朋友圈在发现页"},
      {"00000003", 0, "preference", "", "Prefers window seats on trains"},
      {"00000004", 0, "fact", "alipay", "付款码在首页左上角"},
      {"00000005", 0, "fact", "", "Trains to Lyon leave from Part-Dieu"},
  };
  // Reduces a result to its ids, so that a failure prints the order and not whole entries.
  auto ids = [](const std::vector<Entry>& es) {
    std::vector<std::string> out;
    for (auto& e : es) out.push_back(e.id);
    return out;
  };
  struct Case {
    const char* query;
    int limit;
    std::vector<std::string> want;
  };
  // The first query has 18 distinct pairs. The window seats entry shares 9 and is a preference,
  // 0.52; the Lyon entry shares 7, 0.39; the dentist entry 5, 0.28. The wechat entry has just 12
  // pairs and shares 2, 0.17, and the alipay entry shares none, so it is left out.
  const Case cases[] = {
      // The topic's words count too: "wechat" shares "ch" and "at" with the query.
      {"which seat on the train", 5, {"00000003", "00000005", "00000001", "00000002"}},
      {"which seat on the train", 1, {"00000003"}},
      {"发朋友圈", 5, {"00000002"}},
      {"open wechat", 5, {"00000002", "00000003", "00000001"}},  // topic named: first
      {"付款", 5, {"00000004"}},
      {"zzz qqq", 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(Recall(entries, c.query, c.limit)), c.want) << c.query;
}

TEST_F(MemoryHome, AddKeepsOneLineAndRefusesWhatItMust) {
  auto first = Add(home(), "  Likes\ngreen tea ", "preference", "Tea Shop");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->text, "Likes green tea");
  EXPECT_EQ(first->topic, "tea-shop");
  EXPECT_EQ(first->id.size(), 8u);
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The limit itself is allowed and one more is not. The Chinese text has 900 bytes, so it would
  // be refused if bytes were counted.
  std::string exactly300(300, 'a'), over(301, 'a');
  std::string chinese300;
  for (int i = 0; i < 300; i++) chinese300 += "字";  // 300 characters, 900 bytes
  struct Case {
    std::string text, kind, want;
  };
  const Case cases[] = {
      {"   ", "", "nothing to remember"},
      {over, "", "too long: at most 300 characters"},
      {"my password is swordfish", "",
       "not kept: passwords, codes and card or ID numbers never are"},
      {"call 138 0013 8000", "", "not kept: passwords, codes and card or ID numbers never are"},
      {"something", "secret", "kind is preference, fact or app"},
      {"LIKES GREEN TEA", "", "already remembered (" + first->id + ")"},
  };
  // These run after the first entry is stored, which the last case needs in order to be a
  // duplicate.
  for (const auto& c : cases) {
    auto r = Add(home(), c.text, c.kind, "");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto a300 = Add(home(), exactly300, "", "");
  ASSERT_TRUE(a300.ok());
  EXPECT_EQ(a300->kind, "fact");
  ASSERT_TRUE(Add(home(), chinese300, "app", "").ok());

  auto loaded = Load(home());
  ASSERT_TRUE(loaded.ok());
  // The first entry and the two texts of 300 characters: none of the refused ones reached the
  // file.
  ASSERT_EQ(loaded->size(), 3u);
  // The date is compared as well, so whole seconds must survive being written as local time.
  EXPECT_EQ((*loaded)[0], *first);
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The notes are personal, so only the owner may read the file or enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(file()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MemoryHome, RemoveByExactID) {
  writeFile(kAppFile);
  auto gone = Remove(home(), "0f0e0d0c");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->topic, "wechat");
  // Ids are compared as they are written, so the upper-case form of a stored id finds nothing.
  auto missing = Remove(home(), "0F0E0D0C");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no memory with id 0F0E0D0C (memory list)");
  auto left = Load(home());
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->size(), 2u);
}

// Tries each way an incoming entry can meet the list: newer with a known id, older with known
// words, new, matching one added a moment before, and refused for its content.
TEST(MemoryMerge, SameIDOrSameWordsKeepTheNewer) {
  std::vector<Entry> existing = {
      {"00000001", 100, "fact", "", "Works at the bakery"},
      {"00000002", 100, "fact", "", "Has a cat"},
  };
  std::vector<Entry> incoming = {
      {"00000001", 200, "preference", "work", "Works at the bakery on Main St"},  // newer id
      {"ffffffff", 50, "app", "", "HAS A CAT"},         // same words, older: nothing
      {"eeeeeeee", 300, "fact", "", "Lives in Porto"},  // new
      {"dddddddd", 400, "fact", "", "lives in porto"},  // same words as the one just added
      {"cccccccc", 500, "fact", "", "pin 1234"},        // never kept
      {"bbbbbbbb", 500, "fact", "", ""},                // empty
  };
  auto m = Merged(existing, incoming);
  EXPECT_EQ(m.added, 1);
  // One update is of 00000001, the other of the Porto entry that this same merge added.
  EXPECT_EQ(m.updated, 2);
  ASSERT_EQ(m.entries.size(), 3u);
  EXPECT_EQ(m.entries[0],
            (Entry{"00000001", 200, "preference", "work", "Works at the bakery on Main St"}));
  EXPECT_EQ(m.entries[1], existing[1]);
  // The entry keeps the id it was added with, while its date and words come from dddddddd.
  EXPECT_EQ(m.entries[2], (Entry{"eeeeeeee", 400, "fact", "", "lives in porto"}));
}

TEST_F(MemoryHome, ImportingTheSameExportTwiceChangesNothingTheSecondTime) {
  // An entry the export does not hold, so all three of the export's entries count as added.
  writeFile("<!-- 2026-01-01 10:00:00 [11111111] -->\n#fact Old words\n");
  auto first = Import(home(), kAppFile);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->added, 3);
  EXPECT_EQ(first->updated, 0);
  struct stat before;
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  auto again = Import(home(), kAppFile);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->added, 0);
  EXPECT_EQ(again->updated, 0);
  struct stat after;
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // Save renames a new file into place, which would give another inode number. The same number
  // shows that no write took place, where comparing the contents would not.
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was rewritten";

  // A newer copy of a known id replaces its words; an older one changes nothing.
  auto newer =
      Import(home(), "<!-- 2026-06-01 10:00:00 [11111111] -->\n#app [[notes]] New words\n");
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(newer->updated, 1);
  auto older = Import(home(), "<!-- 2020-06-01 10:00:00 [11111111] -->\n#fact Ancient words\n");
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->updated, 0);
  auto all = Load(home());
  ASSERT_TRUE(all.ok());
  // The update happens in place: the entry is still first, and the older import that came after it
  // has left no trace.
  EXPECT_EQ((*all)[0],
            (Entry{"11111111", local(2026, 6, 1, 10, 0, 0), "app", "notes", "New words"}));
}

TEST_F(MemoryHome, AnUnreadableOrForeignFileIsNeverReplaced) {
  // A folder where the file should be: reading fails, nothing is written.
  fs::create_directories(file());
  auto r = Add(home(), "likes jazz", "", "");
  ASSERT_FALSE(r.ok());
  // The message has to name the file, or the user could not tell what to repair.
  EXPECT_NE(r.error().message().find("MEMORY.md"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_directory(file()));
  // The folder is empty, so this removes it and makes room for a regular file.
  fs::remove(file());

  // Words that hold no entry: refused rather than overwritten with one entry.
  const std::string notes = "Shopping list\n- milk\n- eggs\n";
  writeFile(notes);
  auto add = Add(home(), "likes jazz", "", "");
  ASSERT_FALSE(add.ok());
  EXPECT_NE(add.error().message().find("no memory entries could be read"), std::string::npos);
  // Import and Remove load the file before they change anything, so they are stopped by the same
  // check as Add.
  EXPECT_FALSE(Import(home(), kAppFile).ok());
  EXPECT_FALSE(Remove(home(), "a1b2c3d4").ok());
  EXPECT_EQ(readBack(), notes);

  // A missing or blank file is an empty memory.
  writeFile("\n\n");
  auto blank = Load(home());
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->empty());
}

// Kills a child at a known point inside Save, after it has begun to write the temporary file and
// before the rename, then checks that the old file is whole.
TEST_F(MemoryHome, AWriterKilledInTheMiddleOfASaveLeavesThePreviousFile) {
  writeFile(kAppFile);
  // The temporary file is a pipe: the saving child blocks inside its write until
  // this test has read some of it, and is killed there, before any rename.
  std::string tmp = file() + ".tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // About 1.2 million bytes once rendered, far more than a pipe holds by default, so the child
    // cannot finish its write early.
    std::vector<Entry> big;
    for (int i = 0; i < 5000; i++)
      big.push_back(
          {"0000" + std::to_string(1000 + i), 1700000000, "fact", "", std::string(200, 'x')});
    // The child leaves through _exit, which skips destructors and exit handlers; otherwise it
    // would run the fixture's clean-up on files the parent still needs.
    auto st = Save(home(), big);
    ::_exit(st.ok() ? 0 : 1);
  }
  // Opening a pipe for reading waits until the other side opens it for writing, which keeps the
  // two processes in step.
  int rd = ::open(tmp.c_str(), O_RDONLY);
  ASSERT_GE(rd, 0);
  char buf[4096];
  ASSERT_GT(::read(rd, buf, sizeof buf), 0);  // the child is writing
  ::kill(child, SIGKILL);
  // Waiting makes sure that the child is gone before the file is examined.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(rd);
  // Ended by the signal and not by its own exit, so the child was still busy saving.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readBack(), kAppFile);
  auto entries = Load(home());
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 3u);
}

// Without the empty topic that Render puts in front, "[[x]] hello world" would read back as topic
// "x" and text "hello world". It is written as "#fact [[]] [[x]] hello world". Brackets further
// inside the text need no such help.
TEST(MemoryFormat, TextThatBeginsWithDoubleBracketsReadsBackAsText) {
  const Entry cases[] = {
      {"0000000a", local(2026, 1, 1, 9, 0, 0), "fact", "", "[[x]] hello world"},
      {"0000000b", local(2026, 1, 1, 9, 0, 0), "fact", "shop", "[[x]] hello world"},
      {"0000000c", local(2026, 1, 1, 9, 0, 0), "app", "", "[[ no closing brackets"},
      {"0000000d", local(2026, 1, 1, 9, 0, 0), "app", "", "[[]]"},
      {"0000000e", local(2026, 1, 1, 9, 0, 0), "preference", "", "plain [[x]] inside"},
  };
  for (const auto& e : cases) {
    auto back = Parse(Render({e}));
    ASSERT_EQ(back.size(), 1u) << e.text;
    EXPECT_EQ(back[0], e) << Render({e});
  }
  // Texts without leading brackets keep the app's form exactly.
  EXPECT_EQ(Render({cases[4]}), "<!-- 2026-01-01 09:00:00 [0000000e] -->\n#preference plain [[x]] inside\n");
}

// The same rule through the whole path: Add saves the entry, and Load reads the file back.
TEST_F(MemoryHome, AddedTextWithLeadingBracketsListsAsTyped) {
  auto added = Add(home(), "[[x]] hello world", "", "");
  ASSERT_TRUE(added.ok()) << added.error().message();
  auto all = Load(home());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].topic, "");
  EXPECT_EQ((*all)[0].text, "[[x]] hello world");
}

// Import gets its limits from Merged, so they are tested there without a file. Texts of exactly
// kMaxText characters pass, whatever their size in bytes.
TEST(MemoryMerge, ImportKeepsTheLimitsOfAdding) {
  const std::string most(kMaxText, 'a'), over(kMaxText + 1, 'b'), huge(5000, 'c');
  const std::string chinese300 = [] {
    std::string s;
    for (size_t i = 0; i < kMaxText; i++) s += "字";
    return s;
  }();
  auto m = Merged({}, {{"00000001", 1, "fact", "", most},
                       {"00000002", 1, "fact", "", over},
                       {"00000003", 1, "fact", "", huge},
                       {"00000004", 1, "fact", "", chinese300}});
  EXPECT_EQ(m.added, 2);
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].text, most);
  EXPECT_EQ(m.entries[1].text, chinese300);
  // A newer copy of a known entry is not taken either when it is too long.
  auto kept = Merged({{"00000001", 1, "fact", "", "short"}}, {{"00000001", 9, "fact", "", huge}});
  // The id matches and the date is newer, so the length alone keeps this copy out.
  EXPECT_EQ(kept.updated, 0);
  EXPECT_EQ(kept.entries[0].text, "short");
}

// Guards the index that Merged keeps. Both entries start with the same words; once the first has
// changed its own, "OLD WORDS" has to find the second. With a stale index it would find the first
// and overwrite its new words.
TEST(MemoryMerge, MatchesFollowWordsChangedByThisImport) {
  std::vector<Entry> existing = {
      {"00000001", 100, "fact", "", "Old words"},
      {"00000002", 100, "fact", "", "old words"},  // a duplicate a hand edit left
  };
  std::vector<Entry> incoming = {
      {"00000001", 200, "fact", "", "New words"},  // the first entry changes its words
      {"0000000a", 300, "fact", "", "OLD WORDS"},  // now only the second holds them
      {"0000000b", 400, "app", "", "new WORDS"},   // and these are the first entry's
      {"00000002", 50, "fact", "", "Anything"},    // older than the entry with that id
  };
  auto m = Merged(existing, incoming);
  EXPECT_EQ(m.added, 0);
  // The last incoming entry matches by id, but its date of 50 is older than the 300 that the
  // second entry has by then.
  EXPECT_EQ(m.updated, 3);
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0], (Entry{"00000001", 400, "app", "", "new WORDS"}));
  EXPECT_EQ(m.entries[1], (Entry{"00000002", 300, "fact", "", "OLD WORDS"}));
}

// A year below 1000 has to be padded, as in "0779", because Parse accepts only four digits there.
// The fallback time is 0, so a date that failed to read would show up as a mismatch.
TEST(MemoryFormat, DatesOfEveryFourDigitYearReadBack) {
  for (int year : {1, 779, 999, 1000, 2026, 9999}) {
    Entry e{"0000000a", local(year, 3, 2, 18, 40, 5), "fact", "", "noted"};
    auto back = Parse(Render({e}), 0);
    ASSERT_EQ(back.size(), 1u) << year;
    EXPECT_EQ(back[0].date, e.date) << Render({e});
  }
}
