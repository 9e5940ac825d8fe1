// Calibration, aiming and going Home on the simulated phone: the same drawn
// screen and pointer physics that tapline-sim mirrors, seen without video.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "fakes.h"
#include "screen.h"  // the simulated phone's layout
#include "tapline/pointer/pointer.h"

namespace tapline::pointer {
namespace {

using testing::bg;
using testing::onSim;
using testing::SimBoard;
using testing::smallPhone;
namespace fs = std::filesystem;
constexpr const char* kBusyText = "busy: the app is using the board; try again when it's closed";

struct Spot {
  double x, y;
};

// Moves to each target and returns where the pointer really is.
std::vector<Spot> land(Pointer& p, SimBoard& b, const std::vector<Fraction>& targets,
                          bool aim = false) {
  std::vector<Spot> out;
  for (auto [x, y] : targets) {
    EXPECT_TRUE(p.Point(bg(), aim, x, y).ok());
    auto [px, py] = b.at();
    out.push_back({px, py});
  }
  return out;
}

const std::vector<Fraction> kTargets{{0.3, 0.4}, {0.7, 0.8}, {0.5, 0.62}, {0.15, 0.9}, {0.85, 0.1}};

TEST(Calibrate, LandsWithinThreePercent) {
  struct Case {
    const char* name;
    int unitsPerWidth;
    double accel;
    bool gain;  // the model knows the phone's acceleration table
    int wantW;  // the span the phone's big moves show
  };
  // The simulated phone stretches a report of s units by 1 + accel (s - 1) / 9:
  // big moves by 1 + accel, which the span absorbs; relative to a 10-unit report
  // a 1-unit one travels 1 / (1 + accel) as far, which is the gain table.
  const Case cases[] = {
      {"linear", 400, 0, false, 400},
      {"finer units", 700, 0, false, 700},
      {"accelerated, big moves only", 600, 0.5, false, 400},
      {"accelerated, with the table", 600, 0.5, true, 400},
  };
  for (const auto& tc : cases) {
    auto b = std::make_shared<SimBoard>(smallPhone(tc.unitsPerWidth, tc.accel));
    auto p = onSim(b);
    std::vector<std::string> logs;
    p->Log = [&](const std::string& m) { logs.push_back(m); };
    ASSERT_TRUE(p->Calibrate(bg()).ok()) << tc.name;
    ASSERT_TRUE(p->Span) << tc.name;
    EXPECT_NEAR(p->Span->W, tc.wantW, 0.03 * tc.wantW) << tc.name;
    // Units are square on the simulated phone.
    EXPECT_NEAR(p->Span->H, tc.wantW * 1278.0 / 590, 0.03 * tc.wantW * 1278.0 / 590) << tc.name;
    EXPECT_NEAR(*p->Aspect, 590.0 / 1278, 1e-9) << tc.name;
    EXPECT_EQ(p->seen().at('x').size(), 2u) << tc.name;
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().rfind("calibration: span ", 0), 0u) << logs.back();
    if (tc.gain) p->Gain = {{1, 1 / (1 + tc.accel)}};
    auto landed = land(*p, *b, kTargets);
    for (size_t i = 0; i < kTargets.size(); i++) {
      EXPECT_NEAR(landed[i].x, kTargets[i].first, 0.03) << tc.name << " target " << i;
      EXPECT_NEAR(landed[i].y, kTargets[i].second, 0.03) << tc.name << " target " << i;
    }
    EXPECT_EQ(p->Stale(), "") << tc.name;
  }
}

TEST(Calibrate, GainTableMakesSmallMovesExact) {
  // A pointer at 0.5 nudged by a few units: without the table the accelerated
  // phone moves it too little. Calibration learns the table from its probe
  // nudges (reports of six units); the phone's own table starts at one unit.
  enum class Table { kNone, kLearned, kPhones };
  for (Table table : {Table::kNone, Table::kLearned, Table::kPhones}) {
    auto b = std::make_shared<SimBoard>(smallPhone(600, 0.5));
    auto p = onSim(b);
    ASSERT_TRUE(p->Calibrate(bg()).ok());
    if (table == Table::kNone) p->Gain.clear();
    if (table == Table::kLearned) {
      ASSERT_EQ(p->Gain.size(), 1u);
      // A six-unit report goes 1 + 0.5 * 5 / 9 against 1.5 for a ten-unit one.
      EXPECT_NEAR(p->Gain[0].first, 6, 1e-9);
      EXPECT_NEAR(p->Gain[0].second, (1 + 0.5 * 5 / 9) / 1.5, 0.03);
    }
    if (table == Table::kPhones) p->Gain = {{1, 1 / 1.5}};
    ASSERT_TRUE(p->Point(bg(), false, 0.5, 0.5).ok());
    double x0 = b->at().first;
    // Eight small steps of 3 units each (6 screen units per move at this span).
    double want = 0;
    for (int i = 1; i <= 8; i++) {
      double t = 0.5 + i * 3.0 / p->Span->W;
      ASSERT_TRUE(p->Point(bg(), false, t, 0.5).ok());
      want = t - 0.5;
    }
    double moved = b->at().first - x0;
    if (table == Table::kNone)
      EXPECT_LT(moved, 0.75 * want);
    else
      EXPECT_NEAR(moved, want, 0.2 * want) << static_cast<int>(table);
  }
}

TEST(Calibrate, HalvesTheStopsWhenThePointerLeavesTheScreen) {
  // A phone on its side: 350 units reach past 94 % of the height.
  auto o = smallPhone(800);
  std::swap(o.width, o.height);
  auto b = std::make_shared<SimBoard>(o);
  auto p = onSim(b);
  std::vector<std::string> logs;
  p->Log = [&](const std::string& m) { logs.push_back(m); };
  ASSERT_TRUE(p->Calibrate(bg()).ok());
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            "calibration: pointer missed or at the screen edge; again with stops [75 175]");
  EXPECT_NEAR(p->Span->W, 800, 24);
  // Shorter stops measure less precisely.
  EXPECT_NEAR(p->Span->H, 800 * 590.0 / 1278, 0.05 * 800 * 590.0 / 1278);
}

TEST(Calibrate, FrozenScreenFailsAndKeepsThePreviousSpan) {
  auto b = std::make_shared<SimBoard>(smallPhone());
  b->frozen = true;
  auto p = onSim(b);
  p->Span = Size{123, 456};
  auto st = p->Calibrate(bg());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kCalibrationNotFound);
  EXPECT_TRUE(st.error().is(base::ErrorKind::kPointerNotFound));
  EXPECT_EQ(*p->Span, (Size{123, 456}));
  EXPECT_FALSE(p->pos());
}

TEST(Calibrate, SendErrorAborts) {
  auto b = std::make_shared<SimBoard>(smallPhone());
  b->errors = {{"move 12 0", base::Error("usb unplugged", base::ErrorKind::kBoardError)}};
  auto p = onSim(b);
  auto st = p->Calibrate(bg());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "usb unplugged");
  EXPECT_FALSE(p->Span);
}

TEST(Calibrate, SurvivesRestartAndReconnect) {
  auto dir = fs::temp_directory_path() / ("pointer-cal-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string file = calibrationFile(dir.string(), "b0", "");
  auto b = std::make_shared<SimBoard>(smallPhone());
  {
    auto p = onSim(b, file);
    ASSERT_TRUE(p->Calibrate(bg()).ok());
  }
  // A new daemon reads the file; the board reconnected meanwhile.
  b->links = 2;
  auto p = onSim(b, file);
  ASSERT_TRUE(p->Calibrated());
  b->take();
  ASSERT_TRUE(p->Point(bg(), false, 0.3, 0.4).ok());
  auto sent = b->take();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "release");
  EXPECT_EQ(sent[1], "home");
  auto [x, y] = b->at();
  EXPECT_NEAR(x, 0.3, 0.03);
  EXPECT_NEAR(y, 0.4, 0.03);
  fs::remove_all(dir);
}

// Units as fine as a phone's: the 12-unit nudge moves the pointer less than its
// own size, so both places show as one blob. (At 400 units this small screen's
// pointer jumps clear of itself and a sighting may be half a nudge off.)
constexpr int kPhoneLikeUnits = 800;

TEST(Verify, MeasuresTheMissAndSavesIt) {
  auto b = std::make_shared<SimBoard>(smallPhone(kPhoneLikeUnits));
  auto p = onSim(b);
  ASSERT_TRUE(p->Calibrate(bg()).ok());
  Verified v = p->Verify(bg(), 0.5, 0.62);
  ASSERT_TRUE(v.err.ok());
  ASSERT_TRUE(v.found);
  EXPECT_LT(v.miss, 0.03);
  EXPECT_EQ(p->Quality, v.miss);
  // A model that is off by 7 % is found 7 % off.
  p->Origin[0] += 0.07;
  v = p->Verify(bg(), 0.5, 0.62);
  ASSERT_TRUE(v.found);
  EXPECT_NEAR(v.miss, 0.07, 0.01);
  EXPECT_EQ(p->Stale().rfind("its check missed by ", 0), 0u) << p->Stale();
}

// ---------------------------------------------------------------- aiming

TEST(Aim, LearnsOnlyWithinSixPercent) {
  auto b = std::make_shared<SimBoard>(smallPhone());
  auto p = onSim(b);
  std::vector<std::string> logs;
  p->Log = [&](const std::string& m) { logs.push_back(m); };
  ASSERT_TRUE(p->Calibrate(bg()).ok());
  auto truth = p->Origin;

  // 3 % off: found, learned, corrected onto the target.
  p->Origin[0] = truth[0] + 0.03;
  ASSERT_TRUE(p->Point(bg(), true, 0.5, 0.5).ok());
  EXPECT_TRUE(p->Seen);
  EXPECT_NEAR(p->Miss, 0.03, 0.01);
  EXPECT_EQ(p->seen().at('x').size(), 3u);
  EXPECT_EQ(p->far(), 0);
  auto [x, y] = b->at();
  EXPECT_NEAR(x, 0.5, 0.012);
  EXPECT_NEAR(y, 0.5, 0.012);

  // 8 % off: found far off, nothing learned; twice in a row makes the model stale.
  // (A fresh model, so that the pair learned above does not count as drift.)
  p = onSim(b);
  p->Log = [&](const std::string& m) { logs.push_back(m); };
  ASSERT_TRUE(p->Calibrate(bg()).ok());
  p->Origin[0] = truth[0] + 0.08;
  for (int i = 1; i <= 2; i++) {
    ASSERT_TRUE(p->Point(bg(), true, 0.4, 0.6).ok());
    EXPECT_TRUE(p->Seen);
    EXPECT_GT(p->Miss, kLearnWithin);
    EXPECT_EQ(p->far(), i);
    EXPECT_EQ(p->seen().at('x').size(), 2u);
    EXPECT_FALSE(p->pos()) << "a far aim forgets the position";
  }
  EXPECT_EQ(p->Stale(), "two aims in a row found the pointer far off");
  EXPECT_NE(logs.back().find("pointer found far off at"), std::string::npos) << logs.back();
}

TEST(Aim, OnTargetSendsNoCorrection) {
  auto b = std::make_shared<SimBoard>(smallPhone(kPhoneLikeUnits));
  auto p = onSim(b);
  ASSERT_TRUE(p->Calibrate(bg()).ok());
  // Aim at where the pointer really is: only the measuring nudge goes out.
  ASSERT_TRUE(p->Point(bg(), false, 0.5, 0.5).ok());
  auto [x, y] = b->at();
  b->take();
  ASSERT_TRUE(p->aim(bg(), x, y).ok());
  EXPECT_EQ(b->take(), (std::vector<std::string>{"move 12 0", "move -12 0"}));
  EXPECT_LE(p->Miss, 0.006);
}

TEST(Aim, NearTheRightEdgeTheNudgeGoesLeft) {
  auto b = std::make_shared<SimBoard>(smallPhone());
  auto p = onSim(b);
  ASSERT_TRUE(p->Calibrate(bg()).ok());
  ASSERT_TRUE(p->Point(bg(), false, 0.93, 0.5).ok());
  b->take();
  (void)p->aim(bg(), 0.93, 0.5);
  auto sent = b->take();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "move -12 0");
  EXPECT_EQ(sent[1], "move 12 0");
}

TEST(Tap, AimNotFoundTapsUnlessStrict) {
  for (bool strict : {false, true}) {
    auto b = std::make_shared<SimBoard>(smallPhone());
    b->frozen = true;  // the pointer never shows moving
    auto p = onSim(b);
    p->Span = Size{400, 866};
    auto st = p->Tap(bg(), true, strict, 2, 0.5, 0.5);
    auto sent = b->take();
    auto clicks = std::count(sent.begin(), sent.end(), "click");
    EXPECT_FALSE(p->Seen);
    if (strict) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(isAimNotFound(st.error()));
      EXPECT_EQ(clicks, 0);
    } else {
      EXPECT_TRUE(st.ok());
      EXPECT_EQ(clicks, 2);
    }
  }
}

TEST(Tap, OtherErrorsStopTheTap) {
  auto b = std::make_shared<SimBoard>(smallPhone());
  b->errors = {{"home", base::Error(kBusyText, base::ErrorKind::kAppBusy)}};
  auto p = onSim(b);
  p->Span = Size{400, 866};
  auto st = p->Tap(bg(), false, false, 1, 0.5, 0.5);
  ASSERT_FALSE(st.ok());
  auto sent = b->take();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "click"), 0);
}

TEST(Stale, ScreenShapeChanged) {
  auto b = std::make_shared<SimBoard>(smallPhone());
  auto p = onSim(b);
  p->Span = Size{400, 866};
  p->Aspect = 0.5;
  EXPECT_EQ(p->Stale(), "the screen's shape changed (0.462, calibrated at 0.500)");
  p->Aspect = 0.47;
  EXPECT_EQ(p->Stale(), "");
}

// ---------------------------------------------------------------- Home

// Opens the first app so that going Home changes the screen.
void openApp(SimBoard& b, int unitsPerWidth) {
  auto l = sim::Layout::forSize(590, 1278);
  auto [ix, iy] = l.icons.at(0);
  double u = unitsPerWidth / 590.0;
  ASSERT_EQ(b.phone.command("home"), "ok");
  ASSERT_EQ(b.phone.command("move " + std::to_string(static_cast<int>(ix * u)) + " 0"), "ok");
  ASSERT_EQ(b.phone.command("move 0 " + std::to_string(static_cast<int>(iy * u))), "ok");
  ASSERT_EQ(b.phone.command("click"), "ok");
  ASSERT_EQ(b.phone.view().rfind("app:", 0), 0u) << b.phone.view();
}

TEST(GoHome, ThreeWays) {
  struct Case {
    const char* name;
    bool homescreen, keyboard, live;
    std::vector<std::string> first;  // the commands that start the attempt
    bool ok;
  };
  const Case cases[] = {
      {"board command", true, true, true, {"homescreen"}, true},
      {"no picture: the board is taken at its word", true, true, false, {"homescreen"}, true},
      {"no picture and no board command", false, true, false, {"homescreen", "key cmd+h"}, false},
      {"keyboard shortcut", false, true, true, {"homescreen", "key cmd+h"}, true},
      {"AssistiveTouch menu", false, false, true, {"homescreen", "key cmd+h"}, true},
  };
  for (const auto& tc : cases) {
    auto o = smallPhone();
    o.homescreenCommand = tc.homescreen;
    o.keyboardHome = tc.keyboard;
    auto b = std::make_shared<SimBoard>(o);
    b->live = tc.live;
    openApp(*b, o.unitsPerWidth);
    auto p = onSim(b);
    auto st = p->GoHome(bg());
    auto sent = b->take();
    ASSERT_GE(sent.size(), tc.first.size()) << tc.name;
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + tc.first.size()), tc.first)
        << tc.name;
    EXPECT_EQ(st.ok(), tc.ok) << tc.name << ": " << (st.ok() ? "" : st.error().message());
    if (tc.ok) {
      EXPECT_EQ(b->phone.view(), "home") << tc.name;
    } else {
      EXPECT_EQ(st.error().message(), kHomeNeedsMirror) << tc.name;
    }
  }
}

// On the Home Screen, Home changes nothing that could confirm it: the phone is
// recognised by the picture seen after the last verified Home instead.
TEST(GoHome, OnTheHomeScreenAgainItSendsNothingAndSaysSo) {
  auto o = smallPhone();
  auto b = std::make_shared<SimBoard>(o);
  openApp(*b, o.unitsPerWidth);
  auto p = onSim(b);
  ASSERT_TRUE(p->GoHome(bg()).ok());
  EXPECT_FALSE(p->AlreadyHome);
  EXPECT_EQ(b->take(), (std::vector<std::string>{"homescreen"}));

  ASSERT_TRUE(p->GoHome(bg()).ok());
  EXPECT_TRUE(p->AlreadyHome);
  EXPECT_EQ(b->take(), std::vector<std::string>{});
  EXPECT_EQ(b->phone.view(), "home");
}

// The picture is the one seen before the next command: a phone showing anything
// else goes Home the usual way, and a pointer that moved since does not count.
TEST(GoHome, TheHomePictureIsTakenBeforeTheNextCommand) {
  auto o = smallPhone();
  auto b = std::make_shared<SimBoard>(o);
  openApp(*b, o.unitsPerWidth);
  auto p = onSim(b);
  p->Span = Size{400, 866};
  ASSERT_TRUE(p->GoHome(bg()).ok());
  auto l = sim::Layout::forSize(590, 1278);
  auto [ix, iy] = l.icons.at(0);
  ASSERT_TRUE(p->Tap(bg(), false, false, 1, ix / 590.0, iy / 1278.0).ok());  // opens the app
  ASSERT_EQ(b->phone.view().rfind("app:", 0), 0u) << b->phone.view();
  (void)b->take();

  ASSERT_TRUE(p->GoHome(bg()).ok());
  EXPECT_FALSE(p->AlreadyHome);
  EXPECT_EQ(b->take(), (std::vector<std::string>{"homescreen"}));
  ASSERT_TRUE(p->Point(bg(), false, 0.5, 0.3).ok());  // the picture is taken first
  (void)b->take();
  ASSERT_TRUE(p->GoHome(bg()).ok());
  EXPECT_TRUE(p->AlreadyHome) << "the pointer sits elsewhere now; the screen is the same";
  EXPECT_EQ(b->take(), std::vector<std::string>{});
}

// Someone opened an app by hand between the Home and the next command, so the
// picture taken is that app's. An agent that asks again is not at Home: the
// second Home in a row goes the whole way.
TEST(GoHome, AskedAgainItGoesTheWholeWay) {
  auto o = smallPhone();
  auto b = std::make_shared<SimBoard>(o);
  openApp(*b, o.unitsPerWidth);
  auto p = onSim(b);
  ASSERT_TRUE(p->GoHome(bg()).ok());
  openApp(*b, o.unitsPerWidth);  // by hand: nothing the pointer sent
  ASSERT_TRUE(p->GoHome(bg()).ok());
  EXPECT_TRUE(p->AlreadyHome);
  (void)b->take();

  ASSERT_TRUE(p->GoHome(bg()).ok());
  EXPECT_FALSE(p->AlreadyHome);
  EXPECT_EQ(b->take(), (std::vector<std::string>{"homescreen"}));
  EXPECT_EQ(b->phone.view(), "home");
}

TEST(GoHome, AssistiveTouchCalibratesFirstAndTapsTheMenu) {
  auto o = smallPhone();
  o.homescreenCommand = false;
  o.keyboardHome = false;
  auto b = std::make_shared<SimBoard>(o);
  openApp(*b, o.unitsPerWidth);
  auto p = onSim(b);
  ASSERT_TRUE(p->GoHome(bg()).ok());
  EXPECT_TRUE(p->Span) << "calibrated on the way";
  auto sent = b->take();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "click"), 2) << "the button, then Home";
  EXPECT_EQ(b->phone.view(), "home");
}

TEST(GoHome, BusyAnswersAtOnceAndAndroidUsesItsKey) {
  auto b = std::make_shared<SimBoard>(smallPhone());
  b->errors = {{"homescreen", base::Error(kBusyText, base::ErrorKind::kAppBusy)}};
  auto p = onSim(b);
  auto st = p->GoHome(bg());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("busy", 0), 0u);
  EXPECT_EQ(b->take(), (std::vector<std::string>{"homescreen"}));

  b->errors.clear();
  p->Android = [] { return true; };
  ASSERT_TRUE(p->GoHome(bg()).ok());
  EXPECT_EQ(b->take(), (std::vector<std::string>{"key cmd+enter"}));
}

TEST(GoHome, AButtonNobodyShowsIsReported) {
  auto o = smallPhone();
  o.homescreenCommand = false;
  o.keyboardHome = false;
  auto b = std::make_shared<SimBoard>(o);
  b->frozen = true;  // nothing ever changes, and the still shows no menu
  auto p = onSim(b);
  p->Span = Size{400, 866};
  auto st = p->GoHome(bg());
  ASSERT_FALSE(st.ok());
  // The frozen picture still shows the button; its menu never opens.
  EXPECT_EQ(st.error().message(), kNoHomeItem);
}

}  // namespace
}  // namespace tapline::pointer
