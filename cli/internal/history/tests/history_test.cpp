/*
 * Checks the record line, the Recorder, the readers and the thumbnails against real files and
 * exact texts. The fixture gives a Recorder a scratch folder and a clock that moves only when a
 * test moves it, and a global environment pins the time zone, so IDs and times come out the same
 * on every machine. Most recorder tests write first and then read back through IDs, Read, Load or
 * List; the damaged run is written by hand. Outcomes are tested on runs built in memory.
 * Thumbnails are decoded again, or compared byte for byte with a plain reference scaler.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.h"
#include "tapline/history/history.h"
#include "testsupport/scratch_dir.h"

namespace tapline::history {
namespace {

namespace fs = std::filesystem;
using base::Json;
using std::chrono::minutes;
using std::chrono::seconds;

// Run IDs and "start" are local times: pin the zone so the texts are known.
class FixedZone : public ::testing::Environment {
 public:
  // In a POSIX zone text the offset is what must be added to local time to get UTC, so "CST-8" is
  // eight hours ahead of UTC, written +08:00 in "start". tzset() makes the C library pick up the
  // new value.
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};
// Registered during static initialisation, so its SetUp runs before the first test. GoogleTest
// takes ownership of the object.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new FixedZone);

// 2026-03-01 10:00:00 +08:00
const Time kT0 = std::chrono::system_clock::from_time_t(1772330400);

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set. The folder does not exist until a Recorder or a test creates it.
    runs_ = (root_.path() / "runs").string();
    rec_.Dir = runs_;
    // Reads the member at each call, so moving now_ in a test moves the recorder's time.
    rec_.Clock = [this] { return now_; };
  }

  // A file that cannot be read gives an empty string, so the comparison fails and shows what was
  // expected.
  std::string file(const std::string& rel) {
    auto body = base::readFile(base::joinPath(runs_, rel));
    return body.ok() ? *body : "";
  }

  testsupport::ScratchDir root_{"history"};
  std::string runs_;
  Time now_ = kT0;
  Recorder rec_;
};

TEST(MarshalTest, LeadingKeysThenByteOrderWithoutHtmlEscapes) {
  Json rec = {{"z", 1}, {"kind", "step"}, {"B", true},     {"a", "<tap> & \"go\""},
              {"n", 3}, {"t", 1.5},       {"text", "你好"}};
  // Byte order puts "B" before "a", as upper-case letters have the smaller codes.
  EXPECT_EQ(marshal(rec), R"({"n": 3, "t": 1.5, "kind": "step", "B": true, "a": "<tap> & \"go\"", )"
                          R"("text": "你好", "z": 1})");
  // Without the leading keys the rest still comes in byte order.
  EXPECT_EQ(marshal(Json{{"b", Json::array({1, 2})}, {"a", Json{{"y", 1}, {"x", 2}}}}),
            R"({"a": {"x":2,"y":1}, "b": [1,2]})");
}

TEST(MarshalTest, BrokenUtf8IsReplacedNotFatal) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  std::string line = marshal(Json{{"text", std::string("a\xff") + "b"}});
  EXPECT_EQ(line,
            "{\"text\": \"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(StartTest, RunIdsReadBackAsLocalTime) {
  EXPECT_EQ(runID(kT0), "20260301-100000");
  EXPECT_EQ(startOf("20260301-100000"), "2026-03-01T10:00:00+08:00");
  // Only the first 15 characters count, so the suffix of a second run in the same second changes
  // nothing.
  EXPECT_EQ(startOf("20260301-100000-2"), "2026-03-01T10:00:00+08:00");
  // Covers an empty and a short ID, a wrong separator, a letter among the digits, and month 13,
  // which mktime would otherwise turn into January of the next year.
  for (const char* bad : {"", "2026", "20260301x100000", "2026030a-100000", "20261301-100000"})
    EXPECT_EQ(startOf(bad), "") << bad;
}

TEST_F(HistoryTest, NineMinutesJoinElevenMinutesStartANewRun) {
  // With no run yet, this first starts one. The empty task is record 1 and this step record 2,
  // which is why the screenshot below is stored as 003.jpg.
  ASSERT_TRUE(rec_.Write("step", Json{{"action", "home"}}).ok());
  now_ += minutes(9);
  ASSERT_TRUE(rec_.Write("llm", Json{{"role", "screenshot"}}, std::string("jpg-a")).ok());
  auto ids = IDs(runs_);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(*ids, std::vector<std::string>{"20260301-100000"});
  EXPECT_EQ(file("20260301-100000/003.jpg"), "jpg-a");

  // The age is taken from the last record, not from the start of the run: 11 minutes exceed the
  // limit of 10. The new run begins 9 + 11 = 20 minutes after the first, hence the ID ending in
  // 102000 and a "t" that is 1200 s later.
  now_ += minutes(11);
  ASSERT_TRUE(rec_.Write("llm", Json{{"role", "screenshot"}, {"width", 2}, {"height", 3}},
                         std::string("jpg-b"))
                  .ok());
  ids = IDs(runs_);
  ASSERT_EQ(*ids, (std::vector<std::string>{"20260301-102000", "20260301-100000"}));
  EXPECT_EQ(
      file("20260301-102000/steps.jsonl"),
      "{\"n\": 1, \"t\": 1772331600.0, \"kind\": \"task\", \"source\": \"cli\", \"task\": \"\"}\n"
      "{\"n\": 2, \"t\": 1772331600.0, \"kind\": \"llm\", \"frame\": \"002.jpg\", "
      "\"height\": 3, \"role\": \"screenshot\", \"width\": 2}\n");
  EXPECT_EQ(file("20260301-102000/002.jpg"), "jpg-b");
  struct stat st;
  ASSERT_EQ(::stat((runs_ + "/20260301-102000/002.jpg").c_str(), &st), 0);
  // Files and folders are created for their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((runs_ + "/20260301-102000").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HistoryTest, ExactlyTenMinutesStillJoins) {
  ASSERT_TRUE(rec_.Write("step", Json{{"action", "home"}}).ok());
  now_ += minutes(10);
  ASSERT_TRUE(rec_.Write("step", Json{{"action", "home"}}).ok());
  EXPECT_EQ(IDs(runs_)->size(), 1u);
  // Measured from the second record, this is 600.001 s, just over the limit.
  now_ += minutes(10) + std::chrono::milliseconds(1);
  ASSERT_TRUE(rec_.Write("step", Json{{"action", "home"}}).ok());
  EXPECT_EQ(IDs(runs_)->size(), 2u);
}

// The clock stands still, so both runs get the same ID from the time and the second must take the
// suffix "-2". That name also sorts as the newer one, so "latest" and the next record go to it.
TEST_F(HistoryTest, TwoRunsInOneSecondAndNewRunIsJoined) {
  auto a = rec_.New("first");
  auto b = rec_.New("open  mail");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, "20260301-100000");
  EXPECT_EQ(*b, "20260301-100000-2");
  // The next record goes into the newest run, after its task record.
  ASSERT_TRUE(rec_.Write("step", Json{{"action", "tap"}, {"x", 0.5}, {"y", 0.25}}).ok());
  auto run = Load(runs_, "latest");
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->id, "20260301-100000-2");
  EXPECT_EQ(run->task, "open  mail");
  ASSERT_EQ(run->steps.size(), 1u);
  EXPECT_EQ(run->steps[0].action, (Json{{"action", "tap"}, {"x", 0.5}, {"y", 0.25}}));
  auto records = Read(runs_, *b);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 2u);
  // The task is record 1, and the number follows on from it.
  EXPECT_EQ((*records)[1]["n"], 2);
}

// Empty folders count as runs here, because IDs looks at names and not at their contents. The new
// run makes 101, so one must go, and the 2025 names sort below it.
TEST_F(HistoryTest, TheHundredAndFirstRunDeletesTheOldest) {
  fs::create_directories(runs_);
  for (int i = 0; i < 100; i++) {
    char id[32];
    std::snprintf(id, sizeof id, "20250101-%06d", i);
    fs::create_directories(fs::path(runs_) / id);
  }
  // A name with a leading dot is neither counted towards the limit nor deleted.
  fs::create_directories(fs::path(runs_) / ".trash");  // not a run
  ASSERT_TRUE(rec_.New("").ok());
  auto ids = IDs(runs_);
  ASSERT_EQ(ids->size(), 100u);
  EXPECT_EQ(ids->front(), "20260301-100000");
  EXPECT_EQ(ids->back(), "20250101-000001");
  EXPECT_FALSE(fs::exists(fs::path(runs_) / "20250101-000000"));
  EXPECT_TRUE(fs::exists(fs::path(runs_) / ".trash"));
}

// One line is cut off in the middle of a key and another is valid JSON but not an object. Both are
// dropped, and the records around them still load. The steps are then numbered 1 and 2 although
// their "n" are 5 and 6, and both show 002.jpg, the last picture before them.
TEST_F(HistoryTest, DamagedLinesAreSkippedAndStepsPointAtTheLastScreen) {
  fs::create_directories(fs::path(runs_) / "20260301-090000");
  std::ofstream(fs::path(runs_) / "20260301-090000" / "steps.jsonl")
      << R"({"n": 1, "t": 100.5, "kind": "task", "source": "cli", "task": "pay"})"
         "\n"
      << R"({"n": 2, "t": 101, "kind": "llm", "frame": "002.jpg", "role": "screenshot"})"
         "\n"
      << R"({"n": 3, "t": 102, "kind": "step", "act)"
         "\n"
      << "[1,2]\n"
      << R"({"n": 5, "t": 103, "kind": "step", "action": "tap", "x": 0.1, "y": 0.2})"
         "\n"
      << R"({"n": 6, "t": 104, "kind": "step", "action": "key", "combo": "x", "error": "busy"})"
         "\n";
  auto run = Load(runs_, "20260301-090000");
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->task, "pay");
  EXPECT_EQ(run->start, "2026-03-01T09:00:00+08:00");
  EXPECT_EQ(run->frames, 1);
  EXPECT_EQ(run->last, 104);
  ASSERT_EQ(run->steps.size(), 2u);
  // "t" was written as the integer 103 but is held as a double, so it comes out as 103.0.
  EXPECT_EQ(run->steps[0].ToJson().dump(),
            R"({"step":1,"t":103.0,"action":{"action":"tap","x":0.1,"y":0.2},"frame":"002.jpg"})");
  EXPECT_EQ(
      run->steps[1].ToJson().dump(),
      R"({"step":2,"t":104.0,"action":{"action":"key","combo":"x"},"error":"busy","frame":"002.jpg"})");
  // An object with sorted keys would begin with "dir".
  EXPECT_EQ(run->ToJson().begin().key(), "id");
}

TEST_F(HistoryTest, ReaderErrors) {
  // This folder has no steps file, so loading it gives the same message as a run that does not
  // exist.
  fs::create_directories(fs::path(runs_) / "20260301-090000");
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"../x", "bad run id \"../x\""},
      {".hidden", "bad run id \".hidden\""},
      {"a/b", "bad run id \"a/b\""},
      {"20990101-000000", "no run 20990101-000000 (see tapline history list)"},
      {"20260301-090000", "no run 20260301-090000 (see tapline history list)"},
  };
  for (const auto& c : cases) {
    auto run = Load(runs_, c.id);
    ASSERT_FALSE(run.ok()) << c.id;
    EXPECT_EQ(run.error().message(), c.want);
  }
  // With no runs folder, loading the newest run is an error, while listing simply gives nothing.
  auto none = Load((root_.path() / "missing").string(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), kNoRuns);
  auto empty = List((root_.path() / "missing").string(), kListRuns, kT0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(HistoryTest, ARegularFileInPlaceOfTheRunsFolder) {
  // Opening a regular file as a folder fails with ENOTDIR, not ENOENT, so the readers report it
  // instead of treating it as no runs. The recorder finds no current run, tries to start one and
  // fails to create the folder, leaving the file in place.
  std::ofstream(runs_) << "";
  auto w = rec_.Write("step", Json{{"action", "home"}});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find("not a directory"), std::string::npos) << w.error().message();
  EXPECT_FALSE(rec_.New("x").ok());
  EXPECT_TRUE(fs::is_regular_file(runs_));
  auto list = List(runs_, kListRuns, kT0);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "open " + runs_ + ": Not a directory");
  auto run = Load(runs_, "");
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "open " + runs_ + ": Not a directory");
}

// Covers the closing actions, which decide regardless of age, and both sides of the idle limit:
// 600 s is still active, 601 s is not. An error on the last step matters only past that limit, and
// so does having no steps at all.
TEST(OutcomeTest, Table) {
  auto step = [](const std::string& action, const std::string& error = "") {
    Step s;
    s.action = Json{{"action", action}};
    s.error = error;
    return s;
  };
  double t0 = stamp(kT0);
  struct Case {
    std::vector<Step> steps;
    double agoSeconds;
    std::string want;
  } cases[] = {
      {{step("tap"), step("done")}, 60, "done"},
      {{step("fail")}, 3600, "failed"},
      {{step("stopped")}, 60, "stopped"},
      {{step("tap")}, 60, "active"},
      {{step("tap")}, 600, "active"},
      {{step("tap")}, 601, "ended"},
      {{step("tap", "busy")}, 601, "failed"},
      {{step("tap", "busy")}, 60, "active"},
      {{}, 601, "empty"},
      {{}, 60, "active"},
  };
  for (const auto& c : cases) {
    // Outcome reads only the steps and the last time, so the other fields stay empty.
    history::Run r;
    r.steps = c.steps;
    r.last = t0 - c.agoSeconds;
    EXPECT_EQ(r.Outcome(kT0), c.want) << c.agoSeconds << " " << c.steps.size();
  }
}

// The runs are five seconds apart, so by age alone both would be active. Only the first in the
// list may keep that, and the older one is reported as ended.
TEST_F(HistoryTest, ListReportsOnlyTheNewestRunAsActive) {
  ASSERT_TRUE(rec_.New("one").ok());
  ASSERT_TRUE(rec_.Write("llm", Json{{"role", "screenshot"}}, std::string("x")).ok());
  // A new second gives the second run an ID of its own time, without a suffix.
  now_ += seconds(5);
  ASSERT_TRUE(rec_.New("two").ok());
  ASSERT_TRUE(rec_.Write("step", Json{{"action", "home"}}).ok());
  auto list = List(runs_, kListRuns, now_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ToJson().dump(),
            R"({"id":"20260301-100005","start":"2026-03-01T10:00:05+08:00","steps":1,)"
            R"("screenshots":0,"outcome":"active","task":"two"})");
  EXPECT_EQ((*list)[1].outcome, "ended");
  EXPECT_EQ((*list)[1].screenshots, 1);
  // The limit is below the number of runs here, so only the newest is summarised.
  EXPECT_EQ(List(runs_, 1, now_)->size(), 1u);
}

TEST(ThumbTest, ScaledToWidth480WithTheBand) {
  video::Image frame(1170, 2532);
  for (size_t i = 0; i < frame.pix.size(); i++) frame.pix[i] = 230;  // light grey, opaque enough
  auto jpeg = Thumb(frame, 0.07);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
  auto img = video::decodeJpeg(*jpeg);
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img->width, 480);
  ASSERT_EQ(img->height, 1038);  // 2532 * 480 / 1170, rounded down
  int band = 73;                 // floor(0.07 * 1038 + 0.5)
  // Rows 0 to 72 are painted. JPEG is lossy, so the samples stay clear of the edge, at 71 and 75,
  // and the colour limits leave a margin.
  for (int y : {0, band - 2}) EXPECT_LT(img->at(240, y)[0], 20) << y;
  for (int y : {band + 2, 500, 1037}) EXPECT_GT(img->at(240, y)[0], 210) << y;

  // Small frames keep their size; band 0 paints nothing.
  video::Image small(300, 200);
  std::fill(small.pix.begin(), small.pix.end(), 200);
  // 300 is not above the thumbnail width, so the picture is encoded without scaling.
  auto plain = video::decodeJpeg(*Thumb(small, 0));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->width, 300);
  EXPECT_EQ(plain->height, 200);
  EXPECT_GT(plain->at(150, 0)[1], 180);
}

TEST(ThumbTest, BilinearKeepsAGradient) {
  // A horizontal ramp stays a ramp: each thumbnail column near its source value.
  video::Image frame(960, 10);
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 960; x++) {
      uint8_t* p = frame.at(x, y);
      p[0] = p[1] = p[2] = static_cast<uint8_t>(x * 255 / 959);
      p[3] = 255;
    }
  auto img = video::decodeJpeg(*Thumb(frame, 0));
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img->width, 480);
  ASSERT_EQ(img->height, 5);
  for (int x : {0, 100, 240, 400, 479}) {
    // Halving the width puts the centre of column x at source position 2x + 0.5, between columns
    // 2x and 2x + 1, each with weight 128 of 256. For x = 240 that gives about 481 × 255 / 959, or
    // 127. The tolerance of 6 covers this rounding and the JPEG loss.
    int want = (2 * x + 1) * 255 / 959;
    EXPECT_NEAR(img->at(x, 2)[0], want, 6) << x;
  }
}

// The thumbnail's scaling written plainly, channel by channel: bilinear over
// pixel centres with 8-bit fixed-point weights and one rounding at the end.
video::Image plainBilinear(const video::Image& src, int w, int h) {
  struct Tap {
    int lo, hi, frac;
  };
  auto taps = [](int in, int out) {
    std::vector<Tap> t;
    for (int o = 0; o < out; o++) {
      // Maps the centre of an output pixel back to the source. Going from 960 to 480, pixel 0
      // lands on 0.5, so it blends pixels 0 and 1 with a weight of 128 each. The clamp keeps
      // positions inside the picture, and at the last pixel hi equals lo.
      double c = std::clamp((o + 0.5) * in / out - 0.5, 0.0, in - 1.0);
      int lo = static_cast<int>(c);
      t.push_back({lo, std::min(lo + 1, in - 1), static_cast<int>(std::lround((c - lo) * 256))});
    }
    return t;
  };
  auto tx = taps(src.width, w), ty = taps(src.height, h);
  video::Image out(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < 4; c++) {
        const Tap &vx = tx[static_cast<size_t>(x)], &vy = ty[static_cast<size_t>(y)];
        // Each horizontal sum is at most 255 × 256, and the vertical weights add another factor of
        // 256, so the total fits an int. Nothing is rounded until the end, where 1 << 15 is half
        // of the final divisor 1 << 16.
        int top = src.at(vx.lo, vy.lo)[c] * (256 - vx.frac) + src.at(vx.hi, vy.lo)[c] * vx.frac;
        int bottom = src.at(vx.lo, vy.hi)[c] * (256 - vx.frac) + src.at(vx.hi, vy.hi)[c] * vx.frac;
        out.at(x, y)[c] =
            static_cast<uint8_t>((top * (256 - vy.frac) + bottom * vy.frac + (1 << 15)) >> 16);
      }
  return out;
}

// Rows of noise between runs of repeated rows of every length from 1 to 40, so
// that output rows fall inside runs, across run ends and between noise rows.
video::Image runsAndNoise(int w) {
  // A fixed seed gives the same picture on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> rows;
  auto noiseRow = [&] {
    std::vector<uint8_t> r(static_cast<size_t>(w) * 4);
    // Every fourth byte is the alpha value and stays opaque; the three colour bytes are random.
    for (size_t i = 0; i < r.size(); i++) r[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(rng());
    return r;
  };
  // Each round adds one noise row and then a block of equal rows, so neighbouring blocks do not
  // merge. That makes 40 noise rows and 820 repeated ones, 860 in all.
  for (int run = 1; run <= 40; run++) {
    rows.push_back(noiseRow());
    auto repeated = noiseRow();
    for (int i = 0; i < run; i++) rows.push_back(repeated);
  }
  video::Image img(w, static_cast<int>(rows.size()));
  for (int y = 0; y < img.height; y++)
    std::copy(rows[static_cast<size_t>(y)].begin(), rows[static_cast<size_t>(y)].end(),
              img.at(0, y));
  return img;
}

// The thumbnail is the plain bilinear picture, to the byte: the same JPEG as
// that picture gives. Shrinking by 2.4 (a phone's width), by just over 1 and by
// 7 puts runs under one, both or neither of an output row's source rows.
TEST(ThumbTest, SameAsPlainBilinearOverRunsOfRepeatedRows) {
  for (int w : {1170, 481, 3360}) {
    auto frame = runsAndNoise(w);
    // Must follow the height rule in Thumb, rounding down with at least one row. The 860 source
    // rows become 352, 858 and 122 for the three widths.
    int h = std::max(1, frame.height * kThumbWidth / w);
    // Thumb returns only the encoded picture, so the reference goes through the same encoder at
    // the same quality before the two are compared.
    auto want = video::encodeJpeg(plainBilinear(frame, kThumbWidth, h), kThumbQuality);
    auto got = Thumb(frame, 0);
    ASSERT_TRUE(got.ok() && want.ok()) << w;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole JPEGs.
    EXPECT_TRUE(*got == *want) << w;
  }
}

}  // namespace
}  // namespace tapline::history
