// The pointer model without a screen: units, the learned correction, moves,
// pacing, the saved state and the per-phone files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "fakes.h"
#include "tapline/pointer/pointer.h"

namespace tapline::pointer {
namespace {

using testing::Recorder;
using Cmds = std::vector<std::string>;
namespace fs = std::filesystem;

// A Span set by hand makes the model count as calibrated, without running a calibration. With the
// default 1000 x 2000 units, a fraction of 0.1 is 100 units across and 200 down, so expected
// commands are easy to work out.
std::shared_ptr<Pointer> calibrated(std::shared_ptr<Recorder> dev, int w = 1000, int h = 2000) {
  auto p = Pointer::New(dev, nullptr, "");
  p->Span = Size{w, h};
  return p;
}

// Owns a fresh directory for one test, so files of other runs cannot mix in. The directory is
// deleted with the object, so paths from file() are of no use after that.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // array, not a string literal.
    char tmpl[] = "/tmp/pointer-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// ---------------------------------------------------------------- fractions and correction

TEST(Fix, FitsAndRefusesUnlikelyFits) {
  // in is the wanted fraction, want the fraction to command so that the pointer lands there.
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> pairs;  // (commanded, observed)
    double in, want;
  };
  // The model fits observed = slope x commanded + intercept and inverts it. In the third row that
  // gives 0.48 / 1.05 = 0.457. In the fourth, the means 0.45 and 0.4 leave an intercept of -0.05,
  // so 0.5 becomes 0.55. An intercept of 0.15 is dropped altogether, while 0.03 is taken off and
  // turns 0.3 into 0.27.
  const Case cases[] = {
      {"no pairs", {}, 0.4, 0.4},
      {"one pair is not a fit", {{0.3, 0.35}}, 0.4, 0.4},
      // observed = 1.05 c + 0.02: the commanded value that lands on t is (t - 0.02) / 1.05.
      {"slope and intercept", {{0.2, 0.23}, {0.6, 0.65}, {0.8, 0.86}}, 0.5, (0.5 - 0.02) / 1.05},
      // A slope of 0.8 is out of bounds: slope 1, intercept from the means.
      {"slope 0.8 becomes 1", {{0.2, 0.2}, {0.7, 0.6}}, 0.5, 0.5 - (0.4 - 0.45)},
      {"intercept too large is ignored", {{0.2, 0.35}, {0.6, 0.75}}, 0.5, 0.5},
      {"same commanded twice: slope 1", {{0.5, 0.52}, {0.5, 0.54}}, 0.3, 0.3 - 0.03},
  };
  for (const auto& tc : cases) {
    auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, "");
    for (auto [c, o] : tc.pairs) p->learn('x', c, o);
    EXPECT_NEAR(p->Fix('x', tc.in), tc.want, 1e-9) << tc.name;
    // The pairs went to x alone; a fit shared between the axes would shift y too.
    EXPECT_DOUBLE_EQ(p->Fix('y', tc.in), tc.in) << tc.name << ": the other axis";
  }
}

TEST(Fix, DriftIsTheLargestCorrectionAtTwoPoints) {
  auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, "");
  EXPECT_EQ(p->Drift(), 0);
  p->learn('y', 0.2, 0.22);
  p->learn('y', 0.6, 0.62);  // observed 0.02 lower on screen: correct by -0.02
  EXPECT_NEAR(p->Drift(), 0.02, 1e-9);
  // More pairs than the model keeps. Without the cap, old measurements would go on weighing on the
  // fit.
  for (int i = 0; i < 20; i++) p->learn('x', 0.1 * (i % 5), 0.1 * (i % 5));
  EXPECT_EQ(p->seen().at('x').size(), kMaxSeen);
}

// 0.5 -> 0 is the case that tells half-to-even from rounding half up, which would give 1.
TEST(Units, FractionsToUnitsRoundHalfToEven) {
  auto p = calibrated(std::make_shared<Recorder>(), 1000, 2000);
  EXPECT_EQ(p->dx(0.0005), 0);  // 0.5 -> 0
  EXPECT_EQ(p->dx(0.0015), 2);  // 1.5 -> 2
  EXPECT_EQ(p->dx(0.25), 250);
  EXPECT_EQ(p->dx(1.7), 1000);  // clamped to the screen
  EXPECT_EQ(p->dx(-1), 0);
  // The origin is taken off after the fraction is clamped: (0.5 - 0.1) x 1000 = 400 and (0.5 -
  // 0.05) x 2000 = 900. The result itself is not held at zero, so 0.0 gives -100.
  p->Origin = {0.1, 0.05};
  EXPECT_EQ(p->dx(0.5), 400);
  EXPECT_EQ(p->dy(0.5), 900);
  EXPECT_EQ(p->dx(0.0), -100);  // left of the home corner
}

// ---------------------------------------------------------------- moving

TEST(Move, HomesFirstAndRehomesAfterTenMoves) {
  auto dev = std::make_shared<Recorder>();
  auto p = calibrated(dev);
  base::Context ctx = base::Context::background();
  // moveTo takes an absolute target in units but sends relative moves, x before y, so it depends
  // on knowing where the pointer is. Homing provides that starting point.
  ASSERT_TRUE(p->moveTo(ctx, 100, 50, true).ok());
  // A new link (the first move counts as one) is released first.
  EXPECT_EQ(dev->take(), (Cmds{"release", "home", "move 100 0", "move 0 50"}));
  // 150 - 100 leaves 50 across and nothing down, so no y command is sent.
  ASSERT_TRUE(p->moveTo(ctx, 150, 50, true).ok());
  EXPECT_EQ(dev->take(), (Cmds{"move 50 0"}));
  // Eight more moves, to x = 152 up to 159, bring the count to ten. From there the next move homes
  // first if it may.
  for (int i = 2; i < 10; i++) ASSERT_TRUE(p->moveTo(ctx, 150 + i, 50, true).ok());
  dev->take();
  EXPECT_EQ(p->moves(), 10);
  // Inside a drag the eleventh move may not re-home.
  ASSERT_TRUE(p->moveTo(ctx, 200, 60, false).ok());
  EXPECT_EQ(dev->take(), (Cmds{"move 41 0", "move 0 10"}));
  ASSERT_TRUE(p->moveTo(ctx, 210, 60, true).ok());
  EXPECT_EQ(dev->take(), (Cmds{"home", "move 210 0", "move 0 60"}));
  // The move that homed counts as the first of the new round, hence 1 and not 0.
  EXPECT_EQ(p->moves(), 1);
}

TEST(Move, ReconnectReleasesAndHomes) {
  auto dev = std::make_shared<Recorder>();
  auto p = calibrated(dev);
  base::Context ctx = base::Context::background();
  ASSERT_TRUE(p->moveTo(ctx, 100, 100, true).ok());
  dev->take();
  // A changed link count means a new connection, after which the remembered position no longer
  // counts. From the old position this move would have been just 20 across; now it starts at the
  // corner with 120 and 100.
  dev->links = 2;
  ASSERT_TRUE(p->moveTo(ctx, 120, 100, true).ok());
  EXPECT_EQ(dev->take(), (Cmds{"release", "home", "move 120 0", "move 0 100"}));
}

// From (100, 100) the x part goes out and the y part, "move 0 200", fails, so the pointer stops
// between the two points. The model forgets its position instead of trusting either one, and the
// next move homes.
TEST(Move, SendErrorForgetsThePosition) {
  auto dev = std::make_shared<Recorder>();
  auto p = calibrated(dev);
  base::Context ctx = base::Context::background();
  ASSERT_TRUE(p->moveTo(ctx, 100, 100, true).ok());
  dev->failOn = "move 0";
  auto st = p->moveTo(ctx, 200, 300, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "board gone");
  EXPECT_FALSE(p->pos());
  dev->failOn.clear();
  // Drops what the failed move recorded, so that the next take() shows the retry alone. The retry
  // has no release because the link is still the same.
  dev->take();
  ASSERT_TRUE(p->moveTo(ctx, 200, 300, true).ok());
  EXPECT_EQ(dev->take(), (Cmds{"home", "move 200 0", "move 0 300"}));
}

// Without a Span a fraction cannot be turned into units, so Point refuses before it sends
// anything.
TEST(Move, PointNeedsACalibration) {
  auto dev = std::make_shared<Recorder>();
  auto p = Pointer::New(dev, nullptr, "");
  auto st = p->Point(base::Context::background(), false, 0.5, 0.5);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kNotCalibrated);
  EXPECT_TRUE(dev->sent.empty());
}

TEST(Pacing, RatioAndPacedByHand) {
  auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, "");
  EXPECT_EQ(p->paced(4, -7), (std::pair{4, -7}));  // no table: unchanged
  p->Gain = {{1, 0.5}};                            // table (1, 0.5), (10, 1)
  // Steps below the first entry use that entry's ratio. Between entries the ratio follows a
  // straight line: at 5.5 it is 0.5 + 4.5 / 9 x 0.5 = 0.75.
  EXPECT_DOUBLE_EQ(p->ratio(0.5), 0.5);
  EXPECT_DOUBLE_EQ(p->ratio(5.5), 0.75);
  EXPECT_DOUBLE_EQ(p->ratio(20), 1);
  struct Case {
    int dx, dy, wx, wy;
  };
  // Four rounds of k = h / ratio(k / ceil(k / 10)), worked out by hand:
  // 4 -> 6 -> 5.143 -> 5.478 -> 5.342; 15 -> 16.47; (3, 4) -> k 6.244.
  const Case cases[] = {{4, 0, 5, 0}, {0, -4, 0, -5},   {-4, 0, -5, 0}, {15, 0, 16, 0},
                        {3, 4, 4, 5}, {100, 0, 100, 0}, {0, 0, 0, 0},   {7, 0, 8, 0}};
  // (3, 4) has length 5 and paced length 6.244, so both parts grow by 1.249 to 3.75 and 5.00,
  // which round to 4 and 5. 100 is ten steps of 10, where the ratio is 1, so it stays as it is.
  for (const auto& c : cases)
    EXPECT_EQ(p->paced(c.dx, c.dy), (std::pair{c.wx, c.wy})) << c.dx << "," << c.dy;
  // Ties and an unsorted table: sorted by step before use.
  p->Gain = {{20, 1.2}, {1, 0.5}};
  // The point (10, 1) still joins the table, so 15 lies halfway between 1 and 1.2. Past the last
  // entry the ratio is 1 again, not the 1.2 of that entry.
  EXPECT_DOUBLE_EQ(p->ratio(15), 1.1);
  EXPECT_DOUBLE_EQ(p->ratio(25), 1);
}

// 3 alone goes through 4.909, 4.183, 4.432 and 4.343 and rounds to 4; 4 alone ends at 5.342 and
// rounds to 5. travel is a relative move, so nothing homes first.
TEST(Pacing, TravelPacesEachAxisAlone) {
  auto dev = std::make_shared<Recorder>();
  auto p = calibrated(dev);
  p->Gain = {{1, 0.5}};
  ASSERT_TRUE(p->travel(base::Context::background(), 3, 4).ok());
  EXPECT_EQ(dev->take(), (Cmds{"move 4 0", "move 0 5"}));
}

// ---------------------------------------------------------------- saved state

TEST(Saved, MarshalKeyOrderIsExact) {
  // The whole text is compared, so key order and number form (0.0, not 0) are part of the check.
  // Values not set yet, such as seen, quality and gain, are left out, while ox and oy are written
  // even at zero.
  auto p = calibrated(std::make_shared<Recorder>(), 480, 1040);
  EXPECT_EQ(p->marshal(), R"({"w":480,"h":1040,"moves":"axis","v":4,"ox":0.0,"oy":0.0})");
  p->learn('x', 0.25, 0.26);
  p->learn('y', 0.5, 0.5);
  p->Quality = 0.01;
  p->Aspect = 0.5;
  p->Pace = 3;
  p->Origin = {0.02, -0.01};
  p->Gain = {{1, 0.5}};
  p->Phone = "iPhone 14";
  EXPECT_EQ(p->marshal(),
            R"({"w":480,"h":1040,"seen":{"x":[[0.25,0.26]],"y":[[0.5,0.5]]},"quality":0.01,)"
            R"("aspect":0.5,"moves":"axis","v":4,"pace":3,"ox":0.02,"oy":-0.01,)"
            R"("gain":[[1.0,0.5]],"src":"iPhone 14"})");
  // Comparing the two texts covers the saved fields in one go: one that load missed would be
  // absent from q's text.
  auto q = Pointer::New(std::make_shared<Recorder>(), nullptr, "");
  ASSERT_TRUE(q->load(p->marshal()));
  q->Phone = p->Phone;  // the identity comes from the connection, not the file
  EXPECT_EQ(q->marshal(), p->marshal());
}

// A file is taken if it is an object with whole, positive sizes and either a version or the axis
// marker. Learned pairs ask for more: version 4, or the marker with no version at all.
TEST(Saved, LoadRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    int w;
    size_t seenX;  // learned pairs taken
  };
  const Case cases[] = {
      {"current", R"({"w":480,"h":1040,"seen":{"x":[[0.2,0.21],[0.5,0.5]]},"moves":"axis","v":4})",
       true, 480, 2},
      {"older format keeps span, not pairs",
       R"({"w":480,"h":1040,"seen":{"x":[[0.2,0.21]]},"v":3,"ox":0.01})", true, 480, 0},
      {"future format keeps span, not pairs",
       R"({"w":480,"h":1040,"seen":{"x":[[0.2,0.21]]},"moves":"axis","v":5})", true, 480, 0},
      {"marker only (no version) keeps pairs",
       R"({"w":480,"h":1040,"seen":{"x":[[0.2,0.21]]},"moves":"axis"})", true, 480, 1},
      {"no marker, no version", R"({"w":480,"h":1040})", false, 0, 0},
      {"other model kind", R"({"w":480,"h":1040,"moves":"polar"})", false, 0, 0},
      {"zero width", R"({"w":0,"h":1040,"v":4})", false, 0, 0},
      {"width as text", R"({"w":"480","h":1040,"v":4})", false, 0, 0},
      {"fractional width", R"({"w":480.5,"h":1040,"v":4})", false, 0, 0},
      {"quality as text", R"({"w":480,"h":1040,"v":4,"quality":"good"})", false, 0, 0},
      {"not an object", R"([480,1040])", false, 0, 0},
      {"not JSON", "w=480", false, 0, 0},
      {"odd pairs skipped",
       R"({"w":480,"h":1040,"seen":{"x":[[0.2],[0.3,0.3],[1,2,3],["a",1]]},"v":4})", true, 480, 1},
  };
  for (const auto& tc : cases) {
    auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, "");
    // 777 occurs in none of the files, so it shows whether load replaced the span.
    p->Span = Size{777, 777};
    EXPECT_EQ(p->load(tc.json), tc.ok) << tc.name;
    if (!tc.ok) {
      EXPECT_EQ(p->Span->W, 777) << tc.name << ": a refused file changes nothing";
      continue;
    }
    EXPECT_EQ(p->Span->W, tc.w) << tc.name;
    // at() throws on a missing key, and the map may have no x when no pair was taken.
    size_t n = p->seen().count('x') ? p->seen().at('x').size() : 0;
    EXPECT_EQ(n, tc.seenX) << tc.name;
  }
}

TEST(Saved, LoadKeepsGoodGainEntriesAndNewestPairs) {
  std::string pairs;
  // Builds [0.10,0.5] up to [0.24,0.5], oldest first. The model keeps the last 12 of these 15, so
  // its list starts at 0.13.
  for (int i = 0; i < 15; i++)
    pairs += (i ? "," : "") + std::string("[0.") + std::to_string(i + 10) + ",0.5]";
  std::string json = R"({"w":480,"h":1040,"v":4,"pace":2,"ox":0.01,"oy":0.02,"aspect":0.46,)"
                     R"("gain":[[1,0.5],[2],[3,"x"],[4,0]],"seen":{"x":[)" +
                     pairs + "]}}";
  auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, "");
  ASSERT_TRUE(p->load(json));
  EXPECT_EQ(p->Pace, 2);
  EXPECT_EQ(p->Origin, (std::array<double, 2>{0.01, 0.02}));
  EXPECT_EQ(p->Aspect, 0.46);
  // A ratio of 0 would make every paced move infinite: left out.
  EXPECT_EQ(p->Gain, (std::vector<std::pair<double, double>>{{1, 0.5}}));
  ASSERT_EQ(p->seen().at('x').size(), kMaxSeen);
  EXPECT_DOUBLE_EQ(p->seen().at('x').front().first, 0.13);  // the three oldest dropped
}

// Saving a model without a span succeeds but writes nothing, so no file appears that a later start
// could take for a calibration.
TEST(Saved, SaveOnlyWhenCalibratedWithMode0600) {
  TempDir dir;
  std::string f = dir.file("calibration-abc.json");
  auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, f);
  ASSERT_TRUE(p->save().ok());
  EXPECT_FALSE(base::fileExists(f));
  p->Span = Size{500, 1000};
  ASSERT_TRUE(p->save().ok());
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A daemon restart builds a new model from the file.
  auto again = Pointer::New(std::make_shared<Recorder>(), nullptr, f);
  ASSERT_TRUE(again->Span);
  EXPECT_EQ(*again->Span, (Size{500, 1000}));
}

// Restore undoes a calibration with a marshal() text taken beforehand. Model and file have to
// change together, or a restart would bring the undone one back.
TEST(Saved, RestoreGoesBackOrDeletes) {
  TempDir dir;
  std::string f = dir.file("c.json");
  auto p = calibrated(std::make_shared<Recorder>(), 500, 1000);
  std::string before = p->marshal();
  p = Pointer::New(std::make_shared<Recorder>(), nullptr, f);
  p->Span = Size{600, 1200};
  ASSERT_TRUE(p->save().ok());
  p->Restore(before);
  EXPECT_EQ(p->Span->W, 500);
  EXPECT_EQ(*base::readFile(f), before);
  // nullopt stands for "there was no calibration before", so the span is cleared and the file
  // removed.
  p->Restore(std::nullopt);
  EXPECT_FALSE(p->Span);
  EXPECT_FALSE(base::fileExists(f));
}

// ---------------------------------------------------------------- per-phone files

TEST(Files, PhoneFileNames) {
  EXPECT_EQ(calibrationFile("/h", "a1b2c3d4e5f6", ""), "/h/calibration-a1b2c3d4e5f6.json");
  // The slash gives one dash and é gives two, one for each of its UTF-8 bytes, hence three at the
  // end. A slash left in the name would point into another directory.
  EXPECT_EQ(calibrationFile("/h", "a1b2c3d4e5f6", "iPhone 14,2/é"),
            "/h/calibration-a1b2c3d4e5f6-iPhone-14-2---.json");
}

TEST(Files, AdoptMovesTheBoardModelOnceAndMarksIt) {
  TempDir dir;
  std::string board = calibrationFile(dir.path, "b0", "");
  std::string phoneA = calibrationFile(dir.path, "b0", "A");
  std::string phoneB = calibrationFile(dir.path, "b0", "B");
  auto orig = Pointer::New(std::make_shared<Recorder>(), nullptr, board);
  orig->Span = Size{480, 1040};
  ASSERT_TRUE(orig->save().ok());

  auto a = Pointer::New(std::make_shared<Recorder>(), nullptr, phoneA);
  a->Phone = "A";
  std::vector<std::string> logs;
  a->Log = [&](const std::string& m) { logs.push_back(m); };
  // One call loads the board's file, writes it under the phone's own path and marks the board's
  // file as taken.
  ASSERT_TRUE(a->Adopt(board));
  EXPECT_EQ(a->Span->W, 480);
  EXPECT_EQ(logs, (Cmds{"calibration: " + board + " taken over for A"}));
  auto saved = base::parseJson(*base::readFile(phoneA));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["src"], "A");
  // The board file keeps its contents and gains the name of the phone that took it. This mark is
  // what turns phone B away below.
  auto marked = base::parseJson(*base::readFile(board));
  EXPECT_EQ((*marked)["rekeyed"], "A");
  EXPECT_EQ((*marked)["w"], 480);

  // A second phone does not take the already moved model.
  auto b = Pointer::New(std::make_shared<Recorder>(), nullptr, phoneB);
  b->Phone = "B";
  EXPECT_FALSE(b->Adopt(board));
  EXPECT_FALSE(b->Span);
  // A model that has a span never adopts.
  EXPECT_FALSE(a->Adopt(board));
}

// TakeOver gives a model already in memory to a phone: it switches the file and the name and saves
// there. The mark must go on naming A, the phone that came first.
TEST(Files, TakeOverKeepsAnExistingMark) {
  TempDir dir;
  std::string board = dir.file("board.json");
  ASSERT_TRUE(base::writeFileAtomic(board, R"({"w":480,"h":1040,"v":4,"rekeyed":"A"})").ok());
  auto p = calibrated(std::make_shared<Recorder>(), 480, 1040);
  p->TakeOver(dir.file("phone.json"), "B", board);
  EXPECT_EQ(p->file(), dir.file("phone.json"));
  EXPECT_EQ(p->Phone, "B");
  EXPECT_TRUE(base::fileExists(dir.file("phone.json")));
  EXPECT_EQ((*base::parseJson(*base::readFile(board)))["rekeyed"], "A");
}

// ---------------------------------------------------------------- staleness

TEST(Stale, ReasonsInOrder) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(Pointer&)> set;
    int boardPace;
    std::string want;
  };
  // A usable calibration to start from. Rows that add two faults to it show which reason is
  // reported first.
  auto base = [](Pointer& p) {
    p.Span = Size{480, 1040};
    p.Pace = 2;
  };
  // A quality of 0.06 still passes and 0.07 does not. A board pace of 0 is not held against the
  // model's 2, which lets the "check missed" row get as far as the quality test.
  const Case cases[] = {
      {"pen in use, nothing to calibrate",
       [](Pointer& p) { p.Pen = [] {
                          return PenState{1, true};
                        }; }, 0, ""},
      {"no span", [](Pointer&) {}, 0, "not calibrated"},
      {"usable", base, 2, ""},
      {"pacing changed before all else",
       [&](Pointer& p) {
         base(p);
         p.Quality = 0.5;
       },
       3, "made under the board's move pacing 2, the board now uses 3"},
      {"check missed",
       [&](Pointer& p) {
         base(p);
         p.Quality = 0.07;
         p.learn('x', 0.2, 0.3);
         p.learn('x', 0.6, 0.7);
       },
       0, "its check missed by 7.0%"},
      {"drift",
       [&](Pointer& p) {
         base(p);
         p.Quality = 0.06;
         p.learn('x', 0.2, 0.22);
         p.learn('x', 0.6, 0.62);
       },
       2, "the learned correction drifted 2.0%"},
  };
  for (const auto& tc : cases) {
    auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, "");
    tc.set(*p);
    int bp = tc.boardPace;
    p->BoardPace = [bp] { return bp; };
    EXPECT_EQ(p->Stale(), tc.want) << tc.name;
  }
}

// A model with no pace of its own takes the board's 4 and saves it. From then on there is a value
// to compare, so the change to 5 is noticed.
TEST(Stale, UnknownPacingIsAdoptedAndSaved) {
  TempDir dir;
  auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, dir.file("c.json"));
  p->Span = Size{480, 1040};
  p->BoardPace = [] { return 4; };
  EXPECT_EQ(p->Stale(), "");
  EXPECT_EQ(p->Pace, 4);
  EXPECT_EQ((*base::parseJson(*base::readFile(dir.file("c.json"))))["pace"], 4);
  p->BoardPace = [] { return 5; };
  EXPECT_EQ(p->Stale(), "made under the board's move pacing 4, the board now uses 5");
}

// ---------------------------------------------------------------- the pen

TEST(Pen, AbsScaleAndRotations) {
  EXPECT_EQ(absScale(-0.5), 0);
  EXPECT_EQ(absScale(0.5), 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(absScale(1.5), 32767);
  struct Case {
    int r;
    int x, y;
  };
  // (0.25, 0.5) under each rotation.
  const Case cases[] = {{0, 8192, 16384}, {1, 16384, 8192}, {2, 24575, 16384}, {3, 16384, 24575}};
  // 0.25 x 32767 = 8191.75 rounds to 8192; under rotation 2 it is mirrored to 0.75, 24575.25, and
  // gives 24575. A y of 0.5 looks the same mirrored or not, so these rows cannot tell the two
  // apart.
  for (const auto& c : cases) {
    EXPECT_EQ(absX(c.r, 0.25, 0.5), c.x) << "rotation " << c.r;
    EXPECT_EQ(absY(c.r, 0.25, 0.5), c.y) << "rotation " << c.r;
  }
}

TEST(Pen, TapAndDragSendAbsolutePositions) {
  auto dev = std::make_shared<Recorder>();
  auto p = Pointer::New(dev, nullptr, "");
  // Waits return at once, so the long press does not hold up the test for a second.
  p->Sleep = [](const base::Context&, base::Duration) { return base::Ok(); };
  // With a pen the model is calibrated even without a Span, and positions go out as absolute ones
  // with no homing. The 1 is the rotation, under which (0.25, 0.5) becomes x 16384, y 8192.
  p->Pen = [] { return PenState{1, true}; };
  p->Seen = true;
  ASSERT_TRUE(p->Calibrated());
  ASSERT_TRUE(p->Tap(base::Context::background(), true, true, 2, 0.25, 0.5).ok());
  EXPECT_EQ(dev->take(), (Cmds{"abs 16384 8192", "click", "click"}));
  EXPECT_FALSE(p->Seen);
  ASSERT_TRUE(p->Drag(base::Context::background(), {{0.25, 0.5}, {0.5, 0.5}}, true).ok());
  EXPECT_EQ(dev->take(), (Cmds{"abs 16384 8192", "press", "abs 16384 16384 400", "release"}));
  // The corner (0, 0) shows the mirroring that 0.5 hides: under rotation 1, x comes from 1 - y and
  // so lands on 32767.
  ASSERT_TRUE(p->LongPress(base::Context::background(), std::chrono::seconds(1), 0, 0).ok());
  EXPECT_EQ(dev->take(), (Cmds{"abs 32767 0", "press", "release"}));
}

// ---------------------------------------------------------------- releases

TEST(Release, SentEvenAfterCancellation) {
  for (bool drag : {false, true}) {
    auto dev = std::make_shared<Recorder>();
    auto p = calibrated(dev);
    base::Context ctx = base::Context::background().withCancel();
    // The request is cancelled while the button is held.
    p->Sleep = [](const base::Context& c, base::Duration) -> base::Status {
      c.cancel();
      return base::Error(base::kCanceled);
    };
    base::Status st = drag ? p->Drag(ctx, {{0.1, 0.1}, {0.1, 0.3}}, true)
                           : p->LongPress(ctx, std::chrono::seconds(1), 0.1, 0.1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), base::kCanceled);
    ASSERT_FALSE(dev->sent.empty());
    EXPECT_EQ(dev->sent.back(), "release") << (drag ? "drag" : "long press");
    // One press proves that the button was down when the cancellation came; a release alone would
    // not.
    EXPECT_EQ(std::count(dev->sent.begin(), dev->sent.end(), "press"), 1);
  }
}

TEST(Release, DragMovesWithoutRehomingAndReportsTheFirstError) {
  auto dev = std::make_shared<Recorder>();
  auto p = calibrated(dev);
  p->Sleep = [](const base::Context&, base::Duration) { return base::Ok(); };
  base::Context ctx = base::Context::background();
  // Ten moves make homing due, so the drag that follows meets it at its first point.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(p->moveTo(ctx, i, 0, true).ok());
  dev->take();
  // The first point may re-home (11th move); the second may not.
  ASSERT_TRUE(p->Drag(ctx, {{0.1, 0.1}, {0.2, 0.1}}, true).ok());
  EXPECT_EQ(dev->take(),
            (Cmds{"home", "move 100 0", "move 0 200", "press", "move 100 0", "release"}));
  // This drag starts at (200, 200), where the last one ended, so the failing move (0.05 x 2000 =
  // 100 down) comes while the button is held. The release must follow all the same.
  dev->failOn = "move 0 100";
  auto st = p->Drag(ctx, {{0.2, 0.1}, {0.2, 0.15}}, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(dev->sent.back(), "release");
}

// ---------------------------------------------------------------- typing

TEST(Type, WordsAndSpaces) {
  struct Case {
    const char* in;
    Cmds want;
    const char* typed;
  };
  // Each space goes out as a key of its own, also two in a row, and the words between them as
  // text.
  const Case cases[] = {
      {"你好 world", {"type nihao", "key space", "type world"}, "nihao world"},
      {"a  b", {"type a", "key space", "key space", "type b"}, "a  b"},
      {"Café", {"type Cafe"}, "Cafe"},
  };
  for (const auto& tc : cases) {
    auto dev = std::make_shared<Recorder>();
    auto p = Pointer::New(dev, nullptr, "");
    auto r = p->Type(base::Context::background(), tc.in);
    ASSERT_TRUE(r.ok()) << tc.in;
    // The caller gets back what was really typed, pinyin included, not the text it passed in.
    EXPECT_EQ(*r, tc.typed);
    EXPECT_EQ(dev->sent, tc.want) << tc.in;
  }
  // Text that leaves nothing to type is an error, not an empty success.
  auto p = Pointer::New(std::make_shared<Recorder>(), nullptr, "");
  auto r = p->Type(base::Context::background(), "😀");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kNothingTypeable);
}

}  // namespace
}  // namespace tapline::pointer
