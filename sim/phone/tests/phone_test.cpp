/*
 * Drives a simulated phone through its text commands and checks pointer position, view, typed
 * text, drawn pixels and JSON reports. The phones are never started: each test works on the
 * calling thread and reads the result back through pointer(), view(), render(), status() or
 * report(). Screen tests take their targets from Layout, steer there with relative moves, then
 * click. A second group turns a rendered picture into grey levels and applies the shape rules by
 * which the agent finds the round button and the menu's home item, so a change in the drawing that
 * would blind the agent fails here.
 */
#include "sim/phone/phone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "screen.h"

namespace sim {
namespace {

// Brings the pointer to a pixel the way the agent does: home, then relative moves.
void pointAt(Phone& p, double x, double y, int unitsPerWidth = 800, int width = 1170) {
  // With the defaults one unit is 1170 / 800 = 1.4625 pixels, and the same ratio serves both axes.
  // Rounding to whole units leaves the pointer up to half a unit, about 0.73 pixels, from the
  // target on each axis.
  double ppu = static_cast<double>(width) / unitsPerWidth;
  // Moves are relative, so they need a known origin; home pins the pointer to (0, 0) whatever came
  // before.
  ASSERT_EQ(p.command("home"), "ok");
  ASSERT_EQ(p.command("move " + std::to_string(std::lround(x / ppu)) + " 0"), "ok");
  ASSERT_EQ(p.command("move 0 " + std::to_string(std::lround(y / ppu))), "ok");
}

// The sink drops whatever it is given, since these tests look at state and drawings rather than
// encoded video. The phone is returned as a temporary, so it is built directly in the caller's
// variable and is neither copied nor moved.
Phone makePhone(PhoneOptions o = {}) {
  return Phone(std::move(o), [](std::string) {});
}

// One pointer scenario: the commands run in order on a new phone, and x and y are the expected end
// position in pixels. The steep flag comes last with a default so that most rows can leave it out.
struct MoveCase {
  const char* name;
  double accel;
  std::vector<std::string> commands;
  double x, y;
  bool steep = false;
};

class PointerTest : public ::testing::TestWithParam<MoveCase> {};

// The expected values follow from the unit size and the gain. In moves_add_up, 400 - 100 = 300
// units give 300 * 1.4625 = 438.75 pixels; with acceleration 1, a fast move of 100 units doubles
// from 146.25 to 292.5. Two slow single units on the steep curve give 2 * 1.4625 * 0.32 = 0.936.
// Absolute positions scale 0..32767 onto 0..size-1, so 16384 lands at 16384 / 32767 * 2531 =
// 1265.54.
TEST_P(PointerTest, EndsWhereThePhoneWouldPutIt) {
  const auto& tc = GetParam();
  PhoneOptions o;
  o.accel = tc.accel;
  o.steep = tc.steep;
  Phone p(o, [](std::string) {});
  for (const auto& c : tc.commands) ASSERT_EQ(p.command(c), "ok") << c;
  auto [x, y] = p.pointer();
  EXPECT_NEAR(x, tc.x, 0.01);
  EXPECT_NEAR(y, tc.y, 0.01);
}

// 1170 pixels / 800 units = 1.4625 pixels per unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointerTest,
    ::testing::Values(
        MoveCase{"home_pins_the_top_left_corner", 0, {"move 100 100", "home"}, 0, 0},
        MoveCase{
            "moves_add_up", 0, {"home", "move 400 0", "move 0 200", "move -100 0"}, 438.75, 292.5},
        MoveCase{"clamps_at_the_left_and_top", 0, {"home", "move -50 -50"}, 0, 0},
        MoveCase{"clamps_at_the_right_and_bottom", 0, {"home", "move 99999 99999"}, 1169, 2531},
        MoveCase{"acceleration_stretches_fast_reports", 1, {"home", "move 100 0"}, 292.5, 0},
        MoveCase{"acceleration_leaves_single_units", 1, {"home", "move 1 0", "move 1 0"}, 2.925, 0},
        // 1.4625 px per unit: ten-unit reports at the full gain, one-unit ones at 0.32.
        MoveCase{"steep_curve_full_speed", 0, {"home", "move 100 0"}, 146.25, 0, true},
        MoveCase{"steep_curve_single_units", 0, {"home", "move 1 0", "move 1 0"}, 0.936, 0, true},
        MoveCase{"steep_curve_six_unit_reports", 0, {"home", "move 12 0"}, 13.338, 0, true},
        MoveCase{"abs_reaches_the_far_corner", 0, {"abs 32767 32767"}, 1169, 2531},
        MoveCase{"abs_with_glide_time", 0, {"abs 0 16384 400"}, 0, 1265.54}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrCase {
  const char* command;
  const char* reply;
};

class CommandErrorTest : public ::testing::TestWithParam<ErrCase> {};

// The whole reply is compared, so the wording of the usage texts is part of the contract. A key
// combination is quoted back in full, not only its unknown part.
TEST_P(CommandErrorTest, RepliesWithAnError) {
  Phone p = makePhone();
  EXPECT_EQ(p.command(GetParam().command), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandErrorTest,
    ::testing::Values(
        ErrCase{"move 5", "err usage: move DX DY"}, ErrCase{"move a b", "err usage: move DX DY"},
        ErrCase{"abs 40000 0", "err usage: abs X Y [MS] with X and Y in 0..32767"},
        ErrCase{"key", "err usage: key NAME"}, ErrCase{"key hyper+q", "err unknown key: hyper+q"},
        ErrCase{"key flurb", "err unknown key: flurb"},
        ErrCase{"type caf\xc3\xa9", "err type: ASCII text only"},
        ErrCase{"type", "err usage: type TEXT"}, ErrCase{"fly away", "err unknown command: fly"}));

TEST(PhoneTest, OpensAnAppAndTypesIntoItsField) {
  Phone p = makePhone();
  Layout l = Layout::forSize(1170, 2532);
  EXPECT_EQ(p.view(), "home");
  pointAt(p, l.icons[0].first, l.icons[0].second);  // Notes
  ASSERT_EQ(p.command("click"), "ok");
  EXPECT_EQ(p.view(), "app:Notes");

  // Typing without a focused field still replies ok; the text is dropped, so the reply alone does
  // not show that it arrived.
  ASSERT_EQ(p.command("type ignored"), "ok");  // no field has the keyboard yet
  EXPECT_EQ(p.typedText(), "");

  pointAt(p, (l.fieldX0 + l.fieldX1) / 2.0, (l.fieldY0 + l.fieldY1) / 2.0);
  ASSERT_EQ(p.command("click"), "ok");
  // The backspace removes the exclamation mark, and CMD+A must not add a letter: "hello" + " " +
  // "world!" less one character is "hello world".
  for (const char* c : {"type hello", "key space", "type world!", "key backspace", "key CMD+A"})
    ASSERT_EQ(p.command(c), "ok") << c;
  EXPECT_EQ(p.typedText(), "hello world");
}

TEST(PhoneTest, TypedTextIsDrawnInTheField) {
  Phone p = makePhone();
  Layout l = Layout::forSize(1170, 2532);
  pointAt(p, l.icons[0].first, l.icons[0].second);
  p.command("click");
  pointAt(p, l.fieldX0 + 10, l.fieldY0 + 10);
  p.command("click");
  // The pointer rests inside the field in both pictures and does not move between them, so it
  // cancels out and only the typed letter can differ.
  auto before = p.render();
  p.command("type W");
  auto after = p.render();
  // The glyph appears at the start of the field and nowhere else.
  int changedInField = 0, changedOutside = 0;
  for (int y = 0; y < l.H; y++)
    for (int x = 0; x < l.W; x++) {
      // Three bytes are one RGB pixel; a difference in a single channel counts as a change.
      if (std::memcmp(before->at(x, y), after->at(x, y), 3) == 0) continue;
      bool inField = x >= l.fieldX0 && x < l.fieldX1 && y >= l.fieldY0 && y < l.fieldY1;
      (inField ? changedInField : changedOutside)++;
    }
  // The lower bound makes sure a real glyph was drawn, not just a few stray pixels.
  EXPECT_GT(changedInField, 200);
  EXPECT_EQ(changedOutside, 0);
}

// While the menu is open the view name carries the suffix "+menu" after the screen beneath it.
// Choosing the home item both closes the menu and leaves the app.
TEST(PhoneTest, AssistiveTouchMenuLeadsHome) {
  Phone p = makePhone();
  Layout l = Layout::forSize(1170, 2532);
  pointAt(p, l.icons[6].first, l.icons[6].second);  // Maps
  p.command("click");
  EXPECT_EQ(p.view(), "app:Maps");
  pointAt(p, l.buttonX, l.buttonY);
  p.command("click");
  EXPECT_EQ(p.view(), "app:Maps+menu");
  pointAt(p, l.homeX, l.homeY);
  p.command("press");
  p.command("release");  // a press and release in place is a tap too
  EXPECT_EQ(p.view(), "home");
}

TEST(PhoneTest, TapOutsideTheMenuClosesIt) {
  Phone p = makePhone();
  Layout l = Layout::forSize(1170, 2532);
  pointAt(p, l.buttonX, l.buttonY);
  p.command("click");
  EXPECT_EQ(p.view(), "home+menu");
  // This point is away from the menu, so the tap is spent on closing it and opens nothing beneath.
  pointAt(p, 20, 200);
  p.command("click");
  EXPECT_EQ(p.view(), "home");
}

// The two flags switch the two ways home on or off separately; view is where the phone must be
// after the command.
struct HomeCase {
  const char* name;
  bool homescreenCommand, keyboardHome;
  const char* command;
  const char* reply;
  const char* view;
};

class HomeTest : public ::testing::TestWithParam<HomeCase> {};

// Starting inside an app makes the outcome visible. A disabled homescreen command is refused as
// unknown, whereas a disabled cmd+h still replies ok and simply has no effect, so only the view
// tells the two keyboard cases apart.
TEST_P(HomeTest, HomeScreenWaysFollowTheSettings) {
  const auto& tc = GetParam();
  PhoneOptions o;
  o.homescreenCommand = tc.homescreenCommand;
  o.keyboardHome = tc.keyboardHome;
  Phone p(o, [](std::string) {});
  Layout l = Layout::forSize(1170, 2532);
  pointAt(p, l.icons[1].first, l.icons[1].second);
  p.command("click");
  ASSERT_EQ(p.view(), "app:Browser");
  EXPECT_EQ(p.command(tc.command), tc.reply);
  EXPECT_EQ(p.view(), tc.view);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeTest,
    ::testing::Values(HomeCase{"homescreen", true, true, "homescreen", "ok", "home"},
                      HomeCase{"homescreen_unsupported", false, true, "homescreen",
                               "err unknown command: homescreen", "app:Browser"},
                      HomeCase{"keyboard_home", true, true, "key cmd+h", "ok", "home"},
                      HomeCase{"keyboard_home_ignored", true, false, "key cmd+h", "ok",
                               "app:Browser"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what the agent's vision looks for (the rules it applies, restated) ----

struct Gray {
  // A grey copy of a picture, stored row by row, with the sampling helpers that the shape rules
  // below are built from.
  int w, h;
  std::vector<int> v;
  explicit Gray(const video::Image& img)
      : w(img.width), h(img.height), v(static_cast<size_t>(w) * h) {
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const uint8_t* p = img.at(x, y);
        // Integer luma with weights that add up to 1000; the 500 rounds to nearest. White stays
        // 255, and pure red gives (299 * 255 + 500) / 1000 = 76.
        v[static_cast<size_t>(y) * w + x] = (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000;
      }
  }
  // Points off the picture give no value instead of a default grey, so each rule decides for
  // itself how to fail near an edge.
  std::optional<int> at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return std::nullopt;
    return v[static_cast<size_t>(y) * w + x];
  }
  // Sample i of n evenly spaced points on a circle of radius r, rounded to the nearest pixel.
  // Sample 0 lies to the right of the centre.
  std::optional<int> ring(int cx, int cy, int i, int n, double r) const {
    double a = 2 * M_PI * i / n;
    return at(cx + static_cast<int>(std::round(std::cos(a) * r)),
              cy + static_cast<int>(std::round(std::sin(a) * r)));
  }
  // Directions whose inner sample is brighter than the outer by threshold.
  int steps(int cx, int cy, int n, int threshold, double r1, double r2) const {
    int count = 0;
    for (int i = 0; i < n; i++) {
      auto a = ring(cx, cy, i, n, r1), b = ring(cx, cy, i, n, r2);
      // One sample off the picture voids the whole count. The -1 fails any "more than" test, so a
      // shape cut off by the edge is never accepted.
      if (!a || !b) return -1;
      if (*a - *b >= threshold) count++;
    }
    return count;
  }
  // (median, samples within tol of it)
  std::pair<int, int> circle(int cx, int cy, int n, int tol, double r) const {
    std::vector<int> s;
    for (int i = 0; i < n; i++) {
      auto a = ring(cx, cy, i, n, r);
      if (!a) return {-1, 0};
      s.push_back(*a);
    }
    std::vector<int> sorted = s;
    std::sort(sorted.begin(), sorted.end());
    // For an even n this is the upper of the two middle values, such as the 13th of 24. A median
    // lets a few outliers on the circle pass without shifting the reference level.
    int med = sorted[static_cast<size_t>(n / 2)];
    int within = static_cast<int>(
        std::count_if(s.begin(), s.end(), [&](int x) { return std::abs(x - med) <= tol; }));
    return {med, within};
  }
};

// The button is three concentric steps, each brighter inside than outside. Radii are fractions of
// the picture's width: at 1170 pixels the first pair is about 39 and 46. At least 26 of 32
// directions must show each of the first two steps and 24 the faintest outer one, which leaves
// room for whatever lies behind the button.
bool buttonAt(const Gray& g, int x, int y) {
  double W = g.w;
  return g.steps(x, y, 32, 15, 0.0334 * W, 0.039 * W) > 25 &&
         g.steps(x, y, 32, 8, 0.0418 * W, 0.0474 * W) > 25 &&
         g.steps(x, y, 32, 8, 0.05 * W, 0.0585 * W) > 23;
}

// Accepts a bright, even centre surrounded by a dark, even ring, with the same dark level at
// points further out. The cheap centre test comes first and rejects most positions at once.
bool homeIconAt(const Gray& g, int x, int y) {
  double W = g.w;
  if (g.at(x, y).value_or(0) <= 199) return false;
  for (double r : {0.006 * W, 0.012 * W}) {
    auto [med, within] = g.circle(x, y, 12, 30, r);
    if (med < 200 || within != 12) return false;
  }
  // At a width of 1170 this circle has a radius of about 55 pixels, outside the icon. At least 22
  // of its 24 samples must agree, and their median becomes the background level for the check
  // below.
  auto [med, within] = g.circle(x, y, 24, 12, 0.047 * W);
  if (within <= 21 || med >= 110) return false;
  const double offsets[6][2] = {{0, -0.17},     {0, -0.28},     {-0.153, 0.084},
                                {0.153, 0.084}, {-0.28, -0.17}, {0, 0.125}};
  // These points must show the plain menu background, within 8 grey levels of the ring. They tell
  // the home item from a similar icon elsewhere in the menu, whose surroundings differ at the same
  // offsets; -0.17 is 199 pixels up at a width of 1170.
  for (auto& o : offsets) {
    auto v = g.at(x + static_cast<int>(std::lround(o[0] * W)),
                  y + static_cast<int>(std::lround(o[1] * W)));
    if (!v || std::abs(*v - med) > 8) return false;
  }
  return true;
}

class LookTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(LookTest, ButtonAndHomeItemHaveTheShapesTheAgentLooksFor) {
  auto [w, h] = GetParam();
  PhoneOptions o;
  o.width = w;
  o.height = h;
  Phone p(o, [](std::string) {});
  Layout l = Layout::forSize(w, h);
  Gray screen(*p.render());
  EXPECT_TRUE(buttonAt(screen, static_cast<int>(l.buttonX), static_cast<int>(l.buttonY)));
  // Only there: nowhere in the left band, and not a few pixels away.
  EXPECT_FALSE(buttonAt(screen, static_cast<int>(l.buttonX) + w / 40, static_cast<int>(l.buttonY)));
  // Scans the left band on a 7-pixel grid, leaving out the top and bottom 25th of the height.
  // ASSERT stops at the first false hit instead of reporting its neighbours too.
  for (int y = h / 25; y < h - h / 25; y += 7)
    for (int x = static_cast<int>(0.05 * w); x <= static_cast<int>(0.16 * w); x += 7)
      ASSERT_FALSE(buttonAt(screen, x, y)) << x << "," << y;

  EXPECT_FALSE(
      homeIconAt(screen, static_cast<int>(l.homeX), static_cast<int>(l.homeY)));  // menu closed
  // The unit size follows the tested width: 1.4625 pixels at 1170 and 1.035 at 828.
  double ppu = static_cast<double>(w) / 800;
  p.command("home");
  p.command("move " + std::to_string(std::lround(l.buttonX / ppu)) + " 0");
  p.command("move 0 " + std::to_string(std::lround(l.buttonY / ppu)));
  p.command("click");
  p.command("home");  // pointer out of the way
  Gray menu(*p.render());
  EXPECT_TRUE(homeIconAt(menu, static_cast<int>(l.homeX), static_cast<int>(l.homeY)));
  // Every other menu item must fail the rule, or the agent could tap the wrong one.
  for (const auto& [name, pos] : l.menuItems)
    EXPECT_FALSE(homeIconAt(menu, pos.first, pos.second)) << name;
  // With the menu open the button's shape must be gone, so the two rules never both match their
  // own target in one picture.
  EXPECT_FALSE(buttonAt(menu, static_cast<int>(l.buttonX), static_cast<int>(l.buttonY)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LookTest,
                         ::testing::Values(std::make_pair(1170, 2532), std::make_pair(828, 1792)));

TEST(PhoneTest, PointerIsARoundGreyDotOfAboutOnePointSevenPercent) {
  Phone p = makePhone();
  pointAt(p, 300, 1500);
  auto img = p.render();
  auto [px, py] = p.pointer();
  const uint8_t* c = img->at(static_cast<int>(px), static_cast<int>(py));
  EXPECT_EQ(c[0], c[1]);
  EXPECT_EQ(c[1], c[2]);
  // Horizontal extent of the grey run through the centre.
  int y = static_cast<int>(py), run = 0;
  for (int x = 0; x < img->width; x++) {
    const uint8_t* q = img->at(x, y);
    // Counts matching pixels over the whole row, not only those next to each other, so the row at
    // y = 1500 must hold no other pixel of exactly these two greys.
    if (q[0] == q[1] && q[1] == q[2] && (q[0] == 90 || q[0] == 235)) run++;
  }
  // About 20 pixels at this width; the tolerance accepts 17 to 23.
  EXPECT_NEAR(run / 1170.0, 0.017, 0.003);
}

TEST(PhoneTest, WritePngSavesTheDrawnScreen) {
  Phone p = makePhone();
  std::string path = ::testing::TempDir() + "/phone.png";
  ASSERT_TRUE(p.writePng(path).ok());
  auto bytes = base::readFile(path);
  ASSERT_TRUE(bytes.ok());
  auto img = video::decodeImage(*bytes);
  ASSERT_TRUE(img.ok());
  // PNG is lossless and nothing changes the phone in between, so the decoded file must equal a new
  // render byte for byte.
  EXPECT_EQ(img->pix, p.render()->pix);
}

TEST(PhoneTest, StatusDescribesTheScreenAndMirroring) {
  PhoneOptions o;
  o.width = 828;
  o.height = 1792;
  o.model = "iPhone 11";
  Phone p(o, [](std::string) {});
  auto j = p.status().toJson();
  EXPECT_EQ(j["w"], 828);
  EXPECT_EQ(j["h"], 1792);
  EXPECT_EQ(j["src"], "iPhone 11");
  // Streaming reports the mirroring setting, so it is true even though this phone was never
  // started.
  EXPECT_EQ(j["streaming"], true);
  EXPECT_EQ(j["fz"], 0);
  EXPECT_FALSE(j.contains("vage"));  // nothing sent yet
  p.setFrozen(true);
  p.setMirroring(false);
  // The JSON is a snapshot, so it has to be fetched again to show the new settings.
  j = p.status().toJson();
  EXPECT_EQ(j["fz"], 1);
  EXPECT_EQ(j["streaming"], false);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// ---- settings and reports that the end-to-end tests measure the agent with ----

TEST(PhoneSettings, UnitsPerHeightScaleOnlyTheVerticalAxis) {
  PhoneOptions o;
  o.unitsPerWidth = 500;
  o.unitsPerHeight = 1000;
  Phone p = makePhone(o);
  // Half of each axis's own units reaches the middle: 250 of 500 across and 500 of 1000 down. One
  // shared ratio would put one of the two off.
  for (const char* c : {"home", "move 250 0", "move 0 500"}) ASSERT_EQ(p.command(c), "ok");
  auto [x, y] = p.pointer();
  EXPECT_NEAR(x, 1170 / 2.0, 0.01);
  EXPECT_NEAR(y, 2532 / 2.0, 0.01);
  auto r = p.report(false);
  EXPECT_EQ(r["units"]["w"], 500);
  EXPECT_EQ(r["units"]["h"], 1000);
}

// With acceleration, fast moves cover more pixels per unit, so the reported span is the figure to
// plan moves with, not unitsPerWidth.
TEST(PhoneSettings, SpanIsWhatFullSpeedMovesCover) {
  PhoneOptions o;
  o.accel = 0.5;
  Phone p = makePhone(o);
  auto span = p.report(false)["span"];
  double w = span["w"];
  // A move made of full-size reports, one span long, crosses the whole screen.
  ASSERT_EQ(p.command("home"), "ok");
  // Half a span avoids the clamp at the right edge, which would hide an overshoot. The 2-pixel
  // tolerance below takes up the rounding to whole units.
  ASSERT_EQ(p.command("move " + std::to_string(std::lround(w / 2)) + " 0"), "ok");
  EXPECT_NEAR(p.pointer().first, 1170 / 2.0, 2);
}

TEST(PhoneSettings, HiddenPointerAndButtonAreNotDrawnAndTheButtonCannotBeTapped) {
  Phone p = makePhone();
  Layout l = Layout::forSize(1170, 2532);
  pointAt(p, l.buttonX, l.buttonY);
  auto shown = p.render();
  ASSERT_EQ(p.set("pointer", "off"), "ok");
  ASSERT_EQ(p.set("button", "off"), "ok");
  auto hidden = p.render();
  int bx = static_cast<int>(l.buttonX), by = static_cast<int>(l.buttonY);
  EXPECT_NE(std::memcmp(shown->at(bx, by), hidden->at(bx, by), 3), 0);
  // Nothing of the pointer remains: a hidden pointer elsewhere draws the same.
  pointAt(p, 300, 2300);
  auto moved = p.render();
  EXPECT_TRUE(hidden->pix == moved->pix);
  // A hidden pointer still moves and clicks; the view stays "home" without "+menu" because the
  // hidden button takes no taps.
  pointAt(p, l.buttonX, l.buttonY);
  p.command("click");
  EXPECT_EQ(p.view(), "home");
}

TEST(PhoneSettings, RejectsBadValues) {
  Phone p = makePhone();
  struct Case {
    const char *name, *value, *reply;
  } cases[] = {
      {"pointer", "maybe", "err sim set pointer: on or off"},
      {"accel", "9", "err sim set accel: a number from 0 to 4"},
      {"curve", "wobbly", "err sim set curve: gentle or steep"},
      {"units", "10 10", "err sim set units: W H with W of 50 to 100000 and H 0 or 50 to 100000"},
      {"colour", "on", "err sim set: unknown setting colour"},
  };
  // The replies name the accepted range or words, so a change of limits must be made here as well.
  for (const auto& c : cases) EXPECT_EQ(p.set(c.name, c.value), c.reply) << c.name;
}

TEST(PhoneReport, EventsTellWhereEachInputLandedAndWhatItHit) {
  Phone p = makePhone();
  Layout l = Layout::forSize(1170, 2532);
  pointAt(p, l.icons[0].first, l.icons[0].second);
  p.command("click");
  pointAt(p, 600, 700);
  p.command("press");
  p.command("release");
  auto r = p.report(true);
  // Only the click and the press-release pair leave events; the home and move commands used for
  // steering leave none.
  ASSERT_EQ(r["events"].size(), 2u) << r.dump();
  EXPECT_EQ(r["events"][0]["kind"], "click");
  EXPECT_EQ(r["events"][0]["hit"], "icon:Notes");
  // One pixel of tolerance covers the rounding to whole units in pointAt.
  EXPECT_NEAR(r["events"][0]["x"].get<double>(), l.icons[0].first, 1);
  EXPECT_NEAR(r["events"][0]["y"].get<double>(), l.icons[0].second, 1);
  // A press and release in place is recorded as "tap" and the click command as "click", though
  // both act on what they hit.
  EXPECT_EQ(r["events"][1]["kind"], "tap");
  EXPECT_EQ(r["events"][1]["hit"], "field");
  EXPECT_TRUE(r["focused"].get<bool>());
  EXPECT_TRUE(p.report(false)["events"].empty()) << "draining forgets the events";
}

TEST(PhoneReport, LongPressIsNotATap) {
  Phone p = makePhone();
  Layout l = Layout::forSize(1170, 2532);
  pointAt(p, l.icons[1].first, l.icons[1].second);
  p.command("press");
  // The hold is measured in real time, so the test has to wait; 600 ms is long enough to count as
  // a long press.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  p.command("release");
  EXPECT_EQ(p.view(), "home");
  auto r = p.report(true);
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["kind"], "longpress");
  // The event still names the icon under the finger, although the app was not opened.
  EXPECT_EQ(r["events"][0]["hit"], "icon:Browser");
}

TEST(PhoneReport, SwipeScrollsTheListWithTheFinger) {
  Phone p = makePhone();
  Layout l = Layout::forSize(1170, 2532);
  pointAt(p, l.icons[2].first, l.icons[2].second);  // Mail
  p.command("click");
  ASSERT_EQ(p.view(), "app:Mail");
  auto top = p.render();
  pointAt(p, 585, 2000);
  p.command("press");
  p.command("move 0 -200");  // 200 units up: the list follows by 292.5 pixels
  p.command("release");
  auto r = p.report(true);
  EXPECT_NEAR(r["scroll"].get<double>(), 292.5, 1);
  // The first event is the click that opened Mail, so the swipe is the second.
  ASSERT_EQ(r["events"].size(), 2u);
  EXPECT_EQ(r["events"][1]["kind"], "swipe");
  EXPECT_EQ(r["events"][1]["hit"], "list");
  EXPECT_EQ(p.view(), "app:Mail") << "a swipe is not a tap";
  auto scrolled = p.render();
  int differ = 0;  // down a column left of everything but the row shading
  for (int y = l.statusBarH; y < l.H; y++)
    differ += std::memcmp(top->at(20, y), scrolled->at(20, y), 3) != 0;
  // The rows have alternating shading, so a scrolled list differs along much of this column; a
  // quarter of the height is 633 pixels.
  EXPECT_GT(differ, l.H / 4);
  // Dragging down past the top stops at the top.
  p.command("press");
  // The pointer is about 1707 pixels down and stops at the bottom edge, 2531, so the finger
  // travels some 820 pixels, well over the 292.5 scrolled before.
  p.command("move 0 900");
  p.command("release");
  EXPECT_EQ(p.report(false)["scroll"], 0);
}

}  // namespace
}  // namespace sim
