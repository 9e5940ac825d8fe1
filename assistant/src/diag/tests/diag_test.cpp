/*
 * Checks the diagnostics export from the outside: every fixture test builds a throwaway home
 * folder, fills it with logs, saved progress or symlinks, calls export_archive and opens the
 * resulting zip with python3 and unzip. Both tools must therefore be on the PATH. Reading the
 * archive with foreign tools shows that it is a valid zip and not merely one that our own code
 * understands. The parser of single log lines is tested separately from a table, without any
 * files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rudix/diag/diag.h"
#include "rudix/state/local_state.h"

namespace rudix::diag {
namespace {

namespace fs = std::filesystem;

// Returns the command's standard output. The status is the raw value from pclose, not an exit
// code, so callers only compare it with 0. The command goes through a shell, and the paths are
// joined in unquoted, so they must hold no spaces.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What python3's zipfile sees: names in order, method, DOS time and contents.
nlohmann::json read_with_python(const fs::path& zip) {
  // testzip reads every entry and compares its CRC, so a damaged archive trips the assert and
  // python3 exits with a non-zero status.
  std::string script =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(json.dumps([{'name':i.filename,'method':i.compress_type,'time':list(i.date_time),"
      "'flags':i.flag_bits,'text':z.read(i).decode()} for i in z.infolist()]))\n";
  fs::path py = zip.parent_path() / "read.py";
  std::ofstream(py) << script;
  int status = 0;
  std::string out = run("python3 " + py.string() + " " + zip.string() + " 2>&1", &status);
  fs::remove(py);
  // Standard error was merged into the output, so a Python traceback shows up in the failure
  // message. Parsing without exceptions then lets the caller's own checks report the bad value.
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out, nullptr, false);
}

// Gives each test its own home folder and the helpers to fill it. The folder name carries the
// process id and the test name, so tests running side by side do not share files.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A home whose name would stand out if any path leaked into the archive.
    home_ = fs::temp_directory_path() /
            ("diag-home-Zq8-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path logs() const { return home_ / ".rudix-assistant" / "logs"; }
  // Opening the stream truncates, so a second call with the same date replaces the file instead of
  // adding to it.
  void log_file(const std::string& date, const std::string& text) {
    fs::create_directories(logs());
    std::ofstream(logs() / ("app-" + date + ".log"), std::ios::binary) << text;
  }
  // Fixed values, because the expected summary text below repeats them literally.
  Build build() const { return Build{"0.1.0", "macos", "aarch64"}; }
  fs::path home_;
};

TEST_F(DiagTest, FreshInstallExportsTwoDeflatedEntriesWithTheEarliestTime) {
  auto path = export_archive(home_, false, build());
  ASSERT_TRUE(path.ok()) << path.error().detail;
  EXPECT_EQ(path->parent_path(), home_ / ".rudix-assistant" / "diagnostics");
  std::string name = path->filename().string();
  // The prefix takes 18 characters and the suffix 4, so a length of 28 leaves exactly 6 for the
  // part that varies.
  EXPECT_TRUE(name.starts_with("rudix-diagnostics-") && name.ends_with(".zip") && name.size() == 28)
      << name;

  int status = 0;
  // A second zip reader, independent of the Python one, has to accept the archive too.
  std::string out = run("unzip -t " + path->string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;

  auto entries = read_with_python(*path);
  ASSERT_TRUE(entries.is_array() && entries.size() == 2) << entries.dump();
  EXPECT_EQ(entries[0]["name"], "summary.json");
  EXPECT_EQ(entries[1]["name"], "events.jsonl");
  for (const auto& e : entries) {
    EXPECT_EQ(e["method"], 8) << "Deflate";
    // 1 January 1980 is the earliest date the DOS time field of a zip entry can hold, so the
    // archive does not reveal when it was made.
    EXPECT_EQ(e["time"], nlohmann::json::parse("[1980,1,1,0,0,0]"));
    // Bit 0 of the flags marks an encrypted entry.
    EXPECT_EQ(e["flags"].get<int>() & 1, 0) << "not encrypted";
  }
  // Compared as text and not as parsed JSON, so that key order and indentation count as well.
  // Without saved progress, phone and link are null and the step list is empty.
  EXPECT_EQ(
      entries[0]["text"],
      "{\n  \"appVersion\": \"0.1.0\",\n  \"platform\": \"macos\",\n  \"architecture\": "
      "\"aarch64\",\n"
      "  \"simulated\": false,\n  \"phone\": null,\n  \"link\": null,\n  \"completed\": false,\n"
      "  \"completedSteps\": []\n}");
  // There is no log folder, so recent_events returns an empty list and the entry is present but
  // empty.
  EXPECT_EQ(entries[1]["text"], "");
}

TEST_F(DiagTest, SummaryFollowsTheSavedProgress) {
  state::Progress p;
  p.phone = state::Phone::Android;
  p.link = state::Link::Ble;
  // Plug is entered before Welcome, yet the summary must list welcome first. App has false as its
  // first flag and must not appear.
  p.steps[state::Step::Plug] = {true, false, "2026-12-15T08:00:00.000Z"};
  p.steps[state::Step::Welcome] = {true, false, "2026-12-15T07:59:00.000Z"};
  p.steps[state::Step::App] = {false, false, std::nullopt};
  p.completed_at = "2026-12-15T09:00:00.000Z";
  ASSERT_TRUE(state::LocalState(home_).save(p).ok());
  auto path = export_archive(home_, true, build());
  ASSERT_TRUE(path.ok());
  auto summary = nlohmann::json::parse(read_with_python(*path)[0]["text"].get<std::string>());
  EXPECT_EQ(summary["simulated"], true);
  EXPECT_EQ(summary["phone"], "android");
  EXPECT_EQ(summary["link"], "ble");
  EXPECT_EQ(summary["completed"], true);
  EXPECT_EQ(summary["completedSteps"], nlohmann::json::parse(R"(["welcome","plug"])"));
}

TEST_F(DiagTest, EventsOfTheNewestSevenFilesSkippingBadLines) {
  for (int day = 1; day <= 9; ++day) {
    char date[16];
    // The zero padding matters: the files are ordered by name, and "2026-12-9" would sort after
    // "2026-12-10".
    std::snprintf(date, sizeof date, "2026-12-%02d", day);
    log_file(date, "{\"at\":" + std::to_string(day) + ",\"event\":\"bootstrap\",\"error\":null}\n");
  }
  // Day 9 also has a malformed line in the middle, an array line and an unknown kind.
  log_file(
      "2026-12-09",
      "{\"at\":9,\"event\":\"bootstrap\",\"error\":null}\n{\"at\":\n"
      "[10,\"flash_done\",\"port_busy\"]\n{\"at\":11,\"event\":\"pair\",\"error\":\"nope\"}\n\n"
      "{\"at\":12,\"event\":\"pair\",\"error\":null}");
  // Its name fits the pattern and sorts last. If it took one of the seven places, day 3 would drop
  // out of the expected list.
  fs::create_directories(logs() / "app-2026-12-10.log");  // a folder, not a log file
  // Without the "app-" prefix the file is ignored; otherwise 99 would turn up among the events.
  std::ofstream(logs() / "other.log") << "{\"at\":99,\"event\":\"bootstrap\",\"error\":null}\n";

  auto events = recent_events(home_);
  ASSERT_TRUE(events.ok());
  std::vector<std::int64_t> at;
  for (const auto& e : *events) at.push_back(e.at);
  // Days 1 and 2 fall outside the seven files. Days 3 to 8 give one event each and day 9 gives 9,
  // 10 and 12; 11 is dropped because "nope" is no known kind.
  EXPECT_EQ(at, (std::vector<std::int64_t>{3, 4, 5, 6, 7, 8, 9, 10, 12}));
  EXPECT_EQ((*events)[7], (Event{10, "flash_done", "port_busy"}));

  auto path = export_archive(home_, false, build());
  ASSERT_TRUE(path.ok());
  std::string jsonl = read_with_python(*path)[1]["text"];
  EXPECT_TRUE(jsonl.starts_with("{\"at\":3,\"event\":\"bootstrap\",\"error\":null}\n")) << jsonl;
  // This event was logged as an array but is exported as an object, so the archive holds one form
  // only.
  EXPECT_TRUE(jsonl.find("{\"at\":10,\"event\":\"flash_done\",\"error\":\"port_busy\"}\n") !=
              std::string::npos);
  // The last log line had no newline; the export ends every event with one.
  EXPECT_TRUE(jsonl.ends_with("{\"at\":12,\"event\":\"pair\",\"error\":null}\n")) << jsonl;
}

TEST_F(DiagTest, NoPathOfTheHomeInsideAndEachExportIsNew) {
  // An event in the log gives the second entry some text in which a leaked path could show.
  log_file("2026-12-01", "{\"at\":1,\"event\":\"bootstrap\",\"error\":null}\n");
  auto first = export_archive(home_, false, build());
  auto second = export_archive(home_, false, build());
  ASSERT_TRUE(first.ok() && second.ok());
  // Two exports in quick succession must not overwrite each other.
  EXPECT_NE(*first, *second);
  for (const auto& p : {*first, *second}) {
    // Stored (not deflated) texts are unlikely to show the home; check the unpacked ones too.
    EXPECT_EQ(slurp(p).find(home_.filename().string()), std::string::npos);
    for (const auto& e : read_with_python(p))
      EXPECT_EQ(e["text"].get<std::string>().find(home_.string()), std::string::npos);
    // The -Z1 option prints bare entry names, one per line, so the exact match also rules out
    // extra entries.
    EXPECT_EQ(run("unzip -Z1 " + p.string()), "summary.json\nevents.jsonl\n");
  }
}

// Puts a symlink first at the log folder and then at the output folder; either must stop the
// export. The link targets are real folders, and the first holds a valid log, so code that
// followed the links would succeed and fail this test.
TEST_F(DiagTest, SymlinkOnTheWayFailsAndLeavesNoArchive) {
  fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere / "logs");
  std::ofstream(elsewhere / "logs" / "app-2026-12-01.log")
      << "{\"at\":1,\"event\":\"pair\",\"error\":null}\n";
  // Created beforehand so that is_empty below has a folder to inspect.
  fs::create_directories(home_ / ".rudix-assistant" / "diagnostics");
  fs::create_directory_symlink(elsewhere / "logs", logs());
  auto r = export_archive(home_, false, build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, error::ErrorKind::ConfigWriteFailed);
  EXPECT_TRUE(fs::is_empty(home_ / ".rudix-assistant" / "diagnostics"))
      << "the partial archive is removed";

  // remove deletes the link and not its target. With the log folder gone, which is no error by
  // itself, only the linked output folder can cause the second failure.
  fs::remove(logs());
  fs::remove_all(home_ / ".rudix-assistant" / "diagnostics");
  fs::create_directory_symlink(elsewhere, home_ / ".rudix-assistant" / "diagnostics");
  r = export_archive(home_, false, build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, error::ErrorKind::ConfigWriteFailed);
}

// Key order in an object is free, but all three keys must be there: a missing error is refused
// while a null one is accepted. "Internal" fails because kind names are case-sensitive.
TEST(ParseEvent, Forms) {
  struct Case {
    const char* line;
    std::optional<Event> want;
  } cases[] = {
      {R"({"at":5,"event":"pair","error":null})", Event{5, "pair", std::nullopt}},
      {R"({"error":"internal","event":"flash_done","at":6})", Event{6, "flash_done", "internal"}},
      {R"([7,"bootstrap",null])", Event{7, "bootstrap", std::nullopt}},
      {R"([7,"bootstrap"])", std::nullopt},
      {R"({"at":5,"event":"pair"})", std::nullopt},
      {R"({"at":"5","event":"pair","error":null})", std::nullopt},
      {R"({"at":5.5,"event":"pair","error":null})", std::nullopt},
      {R"({"at":5,"event":"pair","error":"Internal"})", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace rudix::diag
