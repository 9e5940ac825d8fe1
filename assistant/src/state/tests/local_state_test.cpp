/*
 * Exercises LocalState on a real temporary home folder: saving and loading progress in state.json,
 * appending events to one log file per UTC day, and pruning old logs. The fixture gives each test
 * a fresh folder and removes it afterwards. Many tests compare exact file text and folder
 * listings, so a stray temporary file or a changed byte shows up. Tests about days or file age
 * inject a fixed clock through at_time.
 */
#include "rudix/state/local_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace rudix::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using error::ErrorKind;

// A file that cannot be opened gives an empty string instead of an error, so the comparison in the
// test has to reveal it.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, std::string_view text) {
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the caller goes on.
  std::ofstream(p, std::ios::binary) << text;
}

void set_mtime(const fs::path& p, system_clock::time_point t) {
  // One count of nanoseconds is split into whole seconds and a remainder. This suits times from
  // 1970 on; an earlier one could leave a negative remainder, which utimensat refuses.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // Not following links stamps the link itself. The pruning test needs this, because its link
  // points at a file that does not exist.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to make listings comparable
  // with a literal vector.
  std::sort(out.begin(), out.end());
  return out;
}

class LocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "state-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string's own buffer, so base_ may only be taken
    // from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // Home sits one level below the temporary folder, so tests can place link targets outside home
    // that TearDown still removes.
    home_ = base_ / "home";
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(base_); }

  LocalState at_time(system_clock::time_point t) {
    // The clock captures its own copy of the time, so it stays usable after this function returns.
    return LocalState(home_, [t] { return t; });
  }
  // The fixture does not create this folder. Tests that plant files in it make it first, and the
  // others show that save or log creates it.
  fs::path dot() const { return home_ / ".rudix-assistant"; }
  fs::path state_file() const { return dot() / "state.json"; }
  fs::path logs() const { return dot() / "logs"; }

  fs::path base_;
  fs::path home_;
};

Progress sample_progress() {
  Progress p;
  p.phone = Phone::Iphone;
  p.link = Link::Ble;
  p.steps[Step::Welcome] = Mark{true, false, "2024-05-01T10:00:00.000Z"};
  p.steps[Step::Plug] = Mark{true, false, std::nullopt};
  return p;
}

TEST_F(LocalStateTest, NoStateFileLoadsTheEmptyProgress) {
  LocalState state(home_);
  EXPECT_EQ(state.load(), Progress{});
  // Loading must leave no trace: even the folder is not created by a read.
  EXPECT_FALSE(fs::exists(dot()));
}

TEST_F(LocalStateTest, SaveWritesCompactVersionedFileThatLoadsBack) {
  LocalState state(home_);
  ASSERT_TRUE(state.save(sample_progress()).ok());
  // The exact text fixes the format on disk: steps without a mark are left out, while an unset
  // time is written as null.
  EXPECT_EQ(read_text(state_file()),
            R"({"schemaVersion":1,"progress":{"phone":"iphone","link":"ble","steps":{)"
            R"("welcome":{"done":true,"skipped":false,"at":"2024-05-01T10:00:00.000Z"},)"
            R"("plug":{"done":true,"skipped":false,"at":null}},"completedAt":null}})");
  EXPECT_EQ(state.load(), sample_progress());
  // Only the state file is left: the temporary file was renamed, not copied.
  EXPECT_EQ(names_in(dot()), std::vector<std::string>{"state.json"});
  struct stat st;
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions, which must allow the
  // owner alone to read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalStateTest, ResetSavesTheEmptyProgressOverAnOldOne) {
  LocalState state(home_);
  ASSERT_TRUE(state.save(sample_progress()).ok());
  ASSERT_TRUE(state.save(Progress{}).ok());
  EXPECT_TRUE(fs::exists(state_file()));
  EXPECT_EQ(state.load(), Progress{});
}

TEST_F(LocalStateTest, UnusableStateFilesLoadAsEmptyAndStayUntouched) {
  // The texts fail for different reasons. A version of "1" or 1.0 is refused although it looks
  // equal to 1, so the version has to be a JSON integer. The date 30 February has the right shape
  // and is a string, so it is the timestamp check that turns it down.
  const char* unusable[] = {
      R"({"schemaVersion":2,"progress":{"phone":"iphone"}})",
      R"({"schemaVersion":0,"progress":{}})",
      R"({"schemaVersion":"1","progress":{}})",
      R"({"schemaVersion":1.0,"progress":{}})",
      R"({"schemaVersion":-1,"progress":{}})",
      R"({"progress":{"phone":"iphone"}})",
      R"({"schemaVersion":1})",
      R"({"schemaVersion":1,"progress":{"steps":{"plug":{"done":true,"extra":1}}}})",
      R"({"schemaVersion":1,"progress":{"completedAt":"tomorrow"}})",
      R"({"schemaVersion":1,"progress":{"steps":{"pair":{"at":"2024-02-30T00:00:00Z"}}}})",
      R"({"schemaVersion":1,"progress":{"phone":"iphone"})",  // cut short
      "",
      "\xff\xfe",
      "[1]",
  };
  fs::create_directories(dot());
  LocalState state(home_);
  for (const char* text : unusable) {
    write_text(state_file(), text);
    EXPECT_EQ(state.load(), Progress{}) << text;
    // A load neither repairs nor deletes what it cannot use, so a file with a higher schema
    // version survives being opened here.
    EXPECT_EQ(read_text(state_file()), text);
  }
}

TEST_F(LocalStateTest, StateFileThatIsNotARegularFileLoadsAsEmptyWithoutBlocking) {
  fs::create_directories(dot());
  // A FIFO would block a plain open until someone writes to it.
  ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
  EXPECT_EQ(LocalState(home_).load(), Progress{});
  // The same path is used for the next kind of entry, so the FIFO has to go before a folder can
  // take its place.
  fs::remove(state_file());

  fs::create_directory(state_file());
  EXPECT_EQ(LocalState(home_).load(), Progress{});
  fs::remove(state_file());

  // Valid JSON padded past any sane size is not read at all.
  std::string padded = state_file_text(sample_progress());
  // 2 << 20 is 2,097,152 spaces. They go in before the last character, so the text stays valid
  // JSON and its size is the one reason left for an empty result.
  padded.insert(padded.size() - 1, std::string(2 << 20, ' '));
  write_text(state_file(), padded);
  EXPECT_EQ(LocalState(home_).load(), Progress{});
}

TEST_F(LocalStateTest, LoadsPartialProgressWithDefaultsAndIgnoresOtherTopLevelKeys) {
  fs::create_directories(dot());
  write_text(state_file(),
             R"({"written_by":"x","schemaVersion":1,"progress":{"steps":{"plug":{"done":true}}}})");
  Progress want;
  want.steps[Step::Plug] = Mark{true, false, std::nullopt};
  EXPECT_EQ(LocalState(home_).load(), want);
}

TEST_F(LocalStateTest, BadTimestampFailsSaveAndKeepsTheOldFile) {
  LocalState state(home_);
  ASSERT_TRUE(state.save(sample_progress()).ok());
  std::string before = read_text(state_file());

  Progress badMark = sample_progress();
  badMark.steps[Step::Flash] = Mark{true, false, "yesterday"};
  Progress badCompletion = sample_progress();
  badCompletion.completed_at = "2024-05-01T10:00:00";  // no offset
  // One bad value sits in a mark and the other in completed_at, so checking just one of the two
  // places would fail this test.
  for (const auto& p : {badMark, badCompletion}) {
    auto r = state.save(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error::AppError::make(ErrorKind::ConfigWriteFailed));
    EXPECT_EQ(read_text(state_file()), before);
  }
  EXPECT_EQ(names_in(dot()), std::vector<std::string>{"state.json"});
}

TEST_F(LocalStateTest, FolderBehindASymbolicLinkIsNeitherReadNorWritten) {
  fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::string planted = state_file_text(sample_progress());
  write_text(elsewhere / "state.json", planted);
  fs::create_directory_symlink(elsewhere, dot());

  LocalState state(home_);
  // The planted file holds a non-empty progress, so an empty result proves that the link was not
  // followed.
  EXPECT_EQ(state.load(), Progress{});
  auto saved = state.save(Progress{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, ErrorKind::ConfigWriteFailed);
  auto logged = state.log(LogEvent::Bootstrap);
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error().kind, ErrorKind::ConfigWriteFailed);
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"state.json"});
  EXPECT_EQ(read_text(elsewhere / "state.json"), planted);
}

// Here the folder itself is real and the links sit one level deeper: the state file for load and
// save, the logs folder for log.
TEST_F(LocalStateTest, StateFileOrLogsFolderAsSymbolicLinkIsRefused) {
  fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dot());
  std::string planted = state_file_text(sample_progress());
  write_text(elsewhere / "state.json", planted);
  fs::create_symlink(elsewhere / "state.json", state_file());
  fs::create_directory_symlink(elsewhere, logs());

  LocalState state(home_);
  EXPECT_EQ(state.load(), Progress{});
  // A rename would replace the link and spare its target, yet save is expected to refuse instead.
  EXPECT_EQ(state.save(Progress{}).error().kind, ErrorKind::ConfigWriteFailed);
  EXPECT_EQ(state.log(LogEvent::Pair).error().kind, ErrorKind::ConfigWriteFailed);
  EXPECT_EQ(read_text(elsewhere / "state.json"), planted);
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"state.json"});
}

TEST_F(LocalStateTest, FailedWriteIsInternalAndLeavesNoTemporaryFile) {
  // A folder where state.json should be: the rename over it fails.
  fs::create_directories(state_file() / "occupied");
  LocalState state(home_);
  auto r = state.save(sample_progress());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), error::AppError::make(ErrorKind::Internal));
  EXPECT_EQ(names_in(dot()), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(fs::is_directory(state_file() / "occupied"));
}

TEST_F(LocalStateTest, UncreatableFolderIsInternal) {
  write_text(dot(), "a file where the folder should be");
  LocalState state(home_);
  EXPECT_EQ(state.save(Progress{}).error().kind, ErrorKind::Internal);
  // The logs folder lies below that file: the guard cannot look there and refuses.
  EXPECT_EQ(state.log(LogEvent::Bootstrap).error().kind, ErrorKind::ConfigWriteFailed);

  fs::remove(dot());
  fs::create_directories(dot());
  write_text(logs(), "a file where the logs folder should be");
  // Now the parent is a real folder, so the guard can look at the logs path, and it is creating
  // the folder that fails. The kind changes from ConfigWriteFailed to Internal accordingly.
  EXPECT_EQ(state.log(LogEvent::Bootstrap).error().kind, ErrorKind::Internal);
}

TEST_F(LocalStateTest, LogAppendsOneCompactLinePerCall) {
  // The extra 750 milliseconds must be cut off, not rounded up: the lines carry 1714564800, which
  // is noon exactly.
  auto t = utc(2024, 5, 1, 12, 0, 0) + milliseconds(750);
  auto state = at_time(t);
  ASSERT_TRUE(state.log(LogEvent::Bootstrap).ok());
  ASSERT_TRUE(state.log(LogEvent::FlashDone, ErrorKind::ChecksumMismatch).ok());
  // An explicit nullopt has to give the same null as leaving the argument out.
  ASSERT_TRUE(state.log(LogEvent::Pair, std::nullopt).ok());
  EXPECT_EQ(read_text(logs() / "app-2024-05-01.log"),
            "{\"at\":1714564800,\"event\":\"bootstrap\",\"error\":null}\n"
            "{\"at\":1714564800,\"event\":\"flash_done\",\"error\":\"checksum_mismatch\"}\n"
            "{\"at\":1714564800,\"event\":\"pair\",\"error\":null}\n");
}

TEST_F(LocalStateTest, UtcDayBoundarySplitsFiles) {
  // The two calls are one second apart, 1704067199 and 1704067200, and share one home. Pruning
  // does not disturb them: the first file carries the machine's real write time, which is later
  // than the injected clock, so it does not count as old.
  ASSERT_TRUE(at_time(utc(2023, 12, 31, 23, 59, 59)).log(LogEvent::Bootstrap).ok());
  ASSERT_TRUE(at_time(utc(2024, 1, 1, 0, 0, 0)).log(LogEvent::Pair).ok());
  EXPECT_EQ(names_in(logs()), (std::vector<std::string>{"app-2023-12-31.log", "app-2024-01-01.log"}));
  EXPECT_EQ(read_text(logs() / "app-2023-12-31.log"),
            "{\"at\":1704067199,\"event\":\"bootstrap\",\"error\":null}\n");
  EXPECT_EQ(read_text(logs() / "app-2024-01-01.log"),
            "{\"at\":1704067200,\"event\":\"pair\",\"error\":null}\n");
}

TEST_F(LocalStateTest, PruningDeletesOnlyOldRegularAppLogFiles) {
  const auto now = utc(2024, 5, 10, 8, 0, 0);
  const auto week = hours(24 * 7);
  fs::create_directories(logs());
  struct Entry {
    std::string name;
    system_clock::time_point written;
    bool kept;
  };
  // Age runs from a file's write time to the injected clock, and a matching log is deleted once
  // that reaches seven days: at exactly 168 hours it goes, at one second less it stays.
  const Entry entries[] = {
      {"app-2024-04-20.log", now - week - hours(24 * 13), false},
      {"app-2024-05-03.log", now - week, false},                 // exactly seven days
      {"app-2024-05-03b.log", now - week + seconds(1), true},    // one second short
      {"app-2024-05-09.log", now - hours(20), true},
      {"app-2099-01-01.log", now - week - hours(1), false},      // the name's date does not count
      {"app-2024-05-11.log", now + hours(30), true},             // written "in the future"
      {"old-2024-01-01.log", now - week * 10, true},             // not an app- file
      {"app-2024-01-01.txt", now - week * 10, true},
      {"notes.txt", now - week * 10, true},
  };
  for (const auto& e : entries) {
    write_text(logs() / e.name, "{}\n");
    // The time is set after the text is written, because writing would move it back to the
    // present.
    set_mtime(logs() / e.name, e.written);
  }
  // This folder and the link below match by name and are ten weeks old, so their type alone must
  // save them from deletion.
  fs::create_directory(logs() / "app-2020-01-01.log");  // a folder named like a log
  set_mtime(logs() / "app-2020-01-01.log", now - week * 10);
  fs::create_symlink(base_ / "target.log", logs() / "app-2020-01-02.log");
  set_mtime(logs() / "app-2020-01-02.log", now - week * 10);

  // No separate pruning call exists in this test: logging one event sets it off.
  ASSERT_TRUE(at_time(now).log(LogEvent::Bootstrap).ok());

  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(logs() / e.name), e.kept) << e.name;
  }
  EXPECT_TRUE(fs::is_directory(logs() / "app-2020-01-01.log"));
  // is_symlink looks at the link itself; fs::exists would follow it to the missing target and
  // report false even if the link were still there.
  EXPECT_TRUE(fs::is_symlink(logs() / "app-2020-01-02.log"));
  EXPECT_TRUE(fs::exists(logs() / "app-2024-05-10.log"));
}

TEST_F(LocalStateTest, ConcurrentLogsKeepLinesWholeAndConcurrentSavesLeaveOneFile) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // All threads share this one object, so the test covers its use from several threads at once.
  LocalState state(home_);
  Progress a = sample_progress();
  Progress b;
  b.phone = Phone::Android;
  // Several threads may set this flag, hence the atomic. It is checked once, after they have
  // joined.
  std::atomic<bool> sawOther{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(state.log(t % 2 ? LogEvent::Pair : LogEvent::FlashDone, ErrorKind::FlashFailed).ok());
        EXPECT_TRUE(state.save(t % 2 ? a : b).ok());
        // This thread has already saved, so a file exists and the load must give a whole a or b.
        // An empty progress would mean that a reader met a missing or half-written file.
        Progress seen = state.load();
        if (!(seen == a || seen == b)) sawOther = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(sawOther.load());
  EXPECT_EQ(names_in(dot()), (std::vector<std::string>{"logs", "state.json"}));

  auto files = names_in(logs());
  ASSERT_FALSE(files.empty());
  int lines = 0;
  // A run that crosses midnight UTC spreads its lines over two files, so the count is summed over
  // all of them: 4 threads times 50 rounds makes 200.
  for (const auto& f : files) {
    std::ifstream in(logs() / f);
    for (std::string line; std::getline(in, line); ++lines) {
      // Two lines mixed together would not parse, and the exception thrown here would fail the
      // test.
      auto j = nlohmann::json::parse(line);
      EXPECT_EQ(j["error"], "flash_failed");
    }
  }
  EXPECT_EQ(lines, kThreads * kRounds);
}

}  // namespace
}  // namespace rudix::state
