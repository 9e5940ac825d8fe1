// Driving the phone end to end: the real tapline and its daemon against the
// simulated board, whose drawn phone obeys the pointer, the keyboard and Home the
// way a phone does and reports where every click landed. Accuracy is measured
// against that report, not guessed from pictures.
//
// One paired simulator and daemon serve the whole program (pairing and the first
// video take seconds); the tests run in the order written and each leaves the
// phone in a known state.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "harness.h"
#include "tapline/pointer/pointer.h"

using namespace std::chrono_literals;

namespace {

constexpr int kW = 1170, kH = 2532;  // the simulated phone's default screen

// Where the drawn phone puts things, as fractions of its screen.
constexpr double kNotesX = 0.14, kNotesY = 0.13;   // first icon
constexpr double kMailX = 0.62, kMailY = 0.13;     // third icon
constexpr double kClockX = 0.38, kClockY = 0.255;  // sixth icon: an app where taps do nothing
constexpr double kFieldX = 0.5, kFieldY = 0.26;    // the notes field

struct Miss {
  double x, y;  // as fractions of the screen's width and height
  double worst() const { return std::max(x, y); }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(
      std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)))];
}

struct CliRun {
  int exitCode = -1;
  base::Json json;
  std::string out;
  double seconds = 0;
};

class Phone : public ::testing::Test {
 protected:
  static inline std::filesystem::path root_;
  static inline std::string home_;
  static inline std::map<std::string, std::string> env_;
  static inline int unverified_ = 0;  // aimed taps whose aim did not find the pointer

  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("e2e_phone_" + std::to_string(::getpid()));
    e2e::removeTree(root_);
    std::filesystem::create_directories(root_);
    home_ = (root_ / "home").string();
    env_ = {{"TAPLINE_HOME", home_},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", root_.string()},
            {"TAPLINE_SIM", TAPLINE_SIM_BIN},
            {"CLI_SIM_NVS", (root_ / "board.nvs").string()}};
    auto p = tapline({"pair"});
    ASSERT_EQ(p.exitCode, 0) << p.out;
    auto shot = tapline({"screenshot", "--output", (root_ / "first.png").string()});
    ASSERT_EQ(shot.exitCode, 0) << shot.out;
  }

  static void TearDownTestSuite() {
    tapline({"daemon", "stop"});
    auto log = base::readFile(home_ + "/daemon.log").value_or("");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      // What the daemon saw is the first thing to read when an accuracy run fails.
      auto kept = std::filesystem::temp_directory_path() / "e2e_phone_daemon.log";
      (void)base::writeFileAtomic(kept.string(), log, 0644);
      std::printf("daemon log kept in %s\n", kept.c_str());
    }
    e2e::removeTree(root_);
  }

  static CliRun tapline(const std::vector<std::string>& args, std::chrono::seconds timeout = 120s) {
    base::proc::Options o;
    o.env = env_;
    o.cwd = root_.string();
    auto started = std::chrono::steady_clock::now();
    auto r = base::proc::run(base::Context::background(), TAPLINE_BIN, args, "", timeout, o);
    CliRun out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!r.ok()) {
      out.out = r.error().message();
      return out;
    }
    out.exitCode = r->exitCode;
    out.out = r->out;
    if (auto j = base::parseJson(r->out)) out.json = *j;
    return out;
  }

  // A simulator command through the daemon's raw send; the reply after "ok".
  static std::string sim(const std::string& command) {
    std::vector<std::string> args{"device", "send", "sim"};
    for (auto& w : base::split(command, " ")) args.push_back(w);
    auto r = tapline(args);
    EXPECT_EQ(r.exitCode, 0) << command << ": " << r.out;
    return r.json["data"].value("reply", "");
  }
  static base::Json state() { return base::parseJson(sim("state")).value_or(base::Json()); }
  // The input events since the last call.
  static base::Json events() {
    auto j = base::parseJson(sim("events")).value_or(base::Json());
    return j.value("events", base::Json::array());
  }

  static std::string at(double fx, double fy) {
    return std::to_string(std::lround(fx * kW)) + "," + std::to_string(std::lround(fy * kH));
  }

  // Taps (unaimed) and checks the reply.
  static void tap(double fx, double fy) {
    auto r = tapline({"io", "tap", at(fx, fy)});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }

  static void open(double fx, double fy, const std::string& view) {
    // Home only when elsewhere: asked for on the Home Screen, nothing changes, so
    // the action falls through to the AssistiveTouch menu.
    if (state()["view"] != "home") home();
    tap(fx, fy);
    ASSERT_EQ(state()["view"], view);
    look();
  }

  // A screenshot, as an agent takes after an action: it waits until the video
  // shows the result, so that the next action starts from the screen as it is.
  static void look() {
    auto r = tapline({"screenshot", "--output", (root_ / "look.png").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }

  static void home() {
    auto r = tapline({"io", "button", "home"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(state()["view"], "home");
  }

  static void calibrate() {
    auto r = tapline({"calibrate"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto truth = state()["span"];
    double w = r.json["data"]["span"]["w"], h = r.json["data"]["span"]["h"];
    double tw = truth["w"], th = truth["h"];
    std::printf("calibration: span %.0f x %.0f, simulator's truth %.1f x %.1f\n", w, h, tw, th);
    EXPECT_NEAR(w, tw, 0.03 * tw) << r.out;
    EXPECT_NEAR(h, th, 0.03 * th) << r.out;
  }

  // Taps n random targets in an app where a tap changes nothing, and returns how
  // far each click landed from its target according to the simulator. The round
  // trip of each tap (the CLI call, wall clock) goes to `took`.
  static std::vector<Miss> tapRandomTargets(int n, bool aim, unsigned seed,
                                            std::vector<double>* took = nullptr) {
    std::mt19937 rng(seed);
    // Clear of the status bar and of the edges, where the pointer cannot be seen
    // moving; the AssistiveTouch button is hidden for these taps.
    std::uniform_real_distribution<double> fx(0.08, 0.92), fy(0.08, 0.92);
    std::vector<Miss> misses;
    (void)events();
    for (int i = 0; i < n; i++) {
      double tx = fx(rng), ty = fy(rng);
      std::vector<std::string> args{"io", "tap", at(tx, ty)};
      if (aim) args.push_back("--aim");
      auto r = tapline(args);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      if (r.exitCode != 0) continue;
      // Under heavy load a fresh frame can come too late for the aim to see the
      // pointer; the tap then goes to the calibrated position. Counted, not failed.
      if (aim && r.json["data"]["verified"] != true) {
        unverified_++;
        std::printf("  tap %d: %s\n", i, r.out.c_str());
      }
      if (took) took->push_back(r.seconds);
      auto ev = events();
      EXPECT_EQ(ev.size(), 1u) << ev.dump();
      if (ev.empty()) continue;
      const auto& click = ev.back();
      EXPECT_EQ(click["kind"], "click");
      // Targets are read as whole pixels: compare with the pixel asked for.
      double px = std::lround(tx * kW), py = std::lround(ty * kH);
      if (std::abs(click["x"].get<double>() - px) > 0.008 * kW ||
          std::abs(click["y"].get<double>() - py) > 0.008 * kH)
        std::printf("  tap %d at (%.0f, %.0f) clicked (%s, %s): %s\n", i, px, py,
                    click["x"].dump().c_str(), click["y"].dump().c_str(), r.out.c_str());
      misses.push_back({std::abs(click["x"].get<double>() - px) / kW,
                        std::abs(click["y"].get<double>() - py) / kH});
    }
    return misses;
  }

  static void report(const char* what, const std::vector<Miss>& misses) {
    std::vector<double> worst;
    for (auto& m : misses) worst.push_back(m.worst());
    if (worst.empty()) return;
    std::printf(
        "%s: %zu taps, miss (larger axis, fraction of the screen) p50 %.4f p95 %.4f max %.4f\n",
        what, worst.size(), percentile(worst, 0.5), percentile(worst, 0.95),
        *std::max_element(worst.begin(), worst.end()));
  }

  // The whole accuracy run under one pointer setting: every aimed tap must land
  // within 1 % of the screen (per axis) of its target.
  // Unaimed taps rely on the model alone; on the linear and the gentle curve the
  // gain calibration learns carries them within 1 % too.
  static void accuracy(const char* name, unsigned seed, bool unaimedWithinOnePercent) {
    // A new pointer setting needs a new calibration before anything is tapped.
    calibrate();
    ASSERT_EQ(sim("set button off"), "");
    open(kClockX, kClockY, "app:Clock");

    unverified_ = 0;
    auto aimed = tapRandomTargets(50, true, seed);
    report((std::string(name) + ", aimed").c_str(), aimed);
    std::printf("%s: the aim found the pointer in %d of 50 taps\n", name, 50 - unverified_);
    EXPECT_GE(50 - unverified_, 40) << "aiming hardly ever sees the pointer";
    ASSERT_EQ(aimed.size(), 50u);
    for (size_t i = 0; i < aimed.size(); i++) {
      EXPECT_LE(aimed[i].x, 0.01) << "tap " << i;
      EXPECT_LE(aimed[i].y, 0.01) << "tap " << i;
    }

    std::vector<double> took;
    auto plain = tapRandomTargets(50, false, seed + 1, &took);
    report((std::string(name) + ", without aim").c_str(), plain);
    std::printf(
        "%s: tap round trip without aim (CLI call, wall clock, minus the fixed 150 ms): "
        "p50 %.0f ms, max %.0f ms\n",
        name, (percentile(took, 0.5) - 0.15) * 1000,
        (*std::max_element(took.begin(), took.end()) - 0.15) * 1000);
    ASSERT_EQ(plain.size(), 50u);
    for (size_t i = 0; i < plain.size(); i++)
      EXPECT_LT(plain[i].worst(), unaimedWithinOnePercent ? 0.01 : 0.15) << "unaimed tap " << i;
    ASSERT_EQ(sim("set button on"), "");
  }
};

}  // namespace

TEST_F(Phone, AccuracyWithoutAcceleration) {
  ASSERT_EQ(sim("set accel 0"), "");
  accuracy("acceleration off", 1, true);
}

TEST_F(Phone, CoordinatesFromAScaledScreenshot) {
  ASSERT_EQ(sim("set button off"), "");
  open(kClockX, kClockY, "app:Clock");
  (void)events();
  struct Case {
    std::vector<std::string> flags;
    double factor;  // screenshot pixels per screen pixel
  } cases[] = {{{"--scale", "0.5"}, 0.5},
               {{"--max-size", "1266"}, 0.5},
               {{"--max-size", "800"}, 800.0 / kH}};
  for (const auto& c : cases) {
    double fx = 0.3, fy = 0.6;
    std::vector<std::string> args{"io", "tap",
                                  std::to_string(std::lround(fx * kW * c.factor)) + "," +
                                      std::to_string(std::lround(fy * kH * c.factor)),
                                  "--aim"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = tapline(args);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u) << ev.dump();
    EXPECT_NEAR(ev[0]["x"].get<double>(), fx * kW, 0.015 * kW) << c.flags[0] << " " << c.flags[1];
    EXPECT_NEAR(ev[0]["y"].get<double>(), fy * kH, 0.015 * kH) << c.flags[0] << " " << c.flags[1];
  }
  ASSERT_EQ(sim("set button on"), "");
}

TEST_F(Phone, TextIsTypedIntoTheNotesField) {
  open(kNotesX, kNotesY, "app:Notes");
  tap(kFieldX, kFieldY);
  ASSERT_EQ(state()["focused"], true);

  auto r = tapline({"io", "text", "你好 world"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.json["data"]["message"], "text done");
  EXPECT_EQ(r.json["data"]["typed_as"], "nihao world");
  EXPECT_EQ(
      r.json["data"]["note"],
      "needs the iPhone's Chinese (pinyin) keyboard; if letters appear, tap the globe key and "
      "type again");
  EXPECT_EQ(state()["typed"], "nihao world");

  struct Case {
    const char* text;
    const char* shows;
    bool pinyin;
  } cases[] = {{" Café", "Cafe", false}, {" 绿", "lv", true}, {" CMD", " CMD", false}};
  for (const auto& c : cases) {
    std::string before = state()["typed"];
    auto t = tapline({"io", "text", c.text});
    ASSERT_EQ(t.exitCode, 0) << c.text << ": " << t.out;
    EXPECT_EQ(t.json["data"].contains("typed_as"), c.pinyin) << t.out;
    EXPECT_EQ(state()["typed"], before + c.shows) << c.text;
  }

  auto emoji = tapline({"io", "text", "😀🎉"});
  EXPECT_EQ(emoji.exitCode, 1);
  EXPECT_EQ(emoji.json["error"], "nothing typeable in that text (the board types ASCII only)");

  // Keys arrive lower-cased: backspace removes the last letter.
  std::string before = state()["typed"];
  auto k = tapline({"io", "keys", "BACKSPACE"});
  ASSERT_EQ(k.exitCode, 0) << k.out;
  EXPECT_EQ(state()["typed"], before.substr(0, before.size() - 1));
}

TEST_F(Phone, HomeComesUpEachOfTheThreeWays) {
  struct Way {
    const char* name;
    const char* homescreen;
    const char* cmdh;
    bool throughTheMenu;
  } ways[] = {{"the board's homescreen", "on", "on", false},
              {"the keyboard's cmd+h", "off", "on", false},
              {"the AssistiveTouch menu", "off", "off", true}};
  for (const auto& w : ways) {
    ASSERT_EQ(sim("set homescreen on"), "");
    ASSERT_EQ(sim("set cmdh on"), "");
    open(kNotesX, kNotesY, "app:Notes");
    ASSERT_EQ(sim(std::string("set homescreen ") + w.homescreen), "");
    ASSERT_EQ(sim(std::string("set cmdh ") + w.cmdh), "");
    (void)events();
    auto r = tapline({"io", "button", "HOME"});
    ASSERT_EQ(r.exitCode, 0) << w.name << ": " << r.out;
    EXPECT_EQ(r.json["data"]["message"], "button done");
    EXPECT_EQ(state()["view"], "home") << w.name;
    std::vector<std::string> hits;
    for (auto& e : events()) hits.push_back(e.value("hit", ""));
    if (w.throughTheMenu) {
      EXPECT_EQ(hits, (std::vector<std::string>{"button", "menu:Home"})) << w.name;
    } else {
      EXPECT_TRUE(hits.empty()) << w.name;
    }
  }

  // No button to open the menu with.
  open(kNotesX, kNotesY, "app:Notes");
  ASSERT_EQ(sim("set button off"), "");
  auto r = tapline({"io", "button", "home"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.json["error"],
            "assistivetouch button not found on screen: on the iPhone turn on Settings > "
            "Accessibility > Touch > AssistiveTouch > Always Show Menu");
  EXPECT_EQ(state()["view"], "app:Notes");

  auto other = tapline({"io", "button", "volumeup"});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.json["error"], "button volumeup not supported on Tapline (only HOME)");

  ASSERT_EQ(sim("set button on"), "");
  ASSERT_EQ(sim("set homescreen on"), "");
  ASSERT_EQ(sim("set cmdh on"), "");
  home();
}

// Home on the Home Screen changes nothing that could confirm it; after a verified
// Home the daemon knows the screen by its picture and sends nothing.
TEST_F(Phone, HomeOnTheHomeScreenIsRecognised) {
  open(kNotesX, kNotesY, "app:Notes");
  home();
  look();
  (void)events();
  auto r = tapline({"io", "button", "HOME"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.json["data"]["already_home"], true) << r.out;
  EXPECT_EQ(r.json["data"]["message"],
            "button done: already on the Home Screen (it looks as it did after the last Home; "
            "nothing was sent)");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(state()["view"], "home");
  std::printf("Home on the Home Screen answered in %.2f s\n", r.seconds);
}

TEST_F(Phone, AHiddenPointerIsTappedAnywayUnlessStrict) {
  ASSERT_EQ(sim("set button off"), "");
  open(kClockX, kClockY, "app:Clock");
  ASSERT_EQ(sim("set pointer off"), "");
  (void)events();

  auto r = tapline({"io", "tap", at(0.4, 0.5), "--aim"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.json["data"]["verified"], false);
  EXPECT_EQ(r.json["data"]["message"],
            "tap done (not verified: pointer not found, tapped at the calibrated position)");
  EXPECT_EQ(r.json["data"]["warning"], "pointer not found, tapped at the calibrated position");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_NEAR(ev[0]["x"].get<double>(), 0.4 * kW, 0.05 * kW) << "tapped at the calibrated position";

  auto strict = tapline({"io", "tap", at(0.4, 0.5), "--aim", "--strict"});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_EQ(strict.json["error"], tapline::pointer::kAimNotFound);
  EXPECT_TRUE(events().empty()) << "no click with --strict";

  ASSERT_EQ(sim("set pointer on"), "");
  ASSERT_EQ(sim("set button on"), "");
}

TEST_F(Phone, SwipeScrollsAListAndLongPressHolds) {
  open(kMailX, kMailY, "app:Mail");
  (void)events();
  auto r = tapline({"io", "swipe", at(0.5, 0.8) + "," + at(0.5, 0.4)});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.json["data"]["verified"], false);
  auto s = state();
  // The list followed the finger by about the length of the swipe.
  EXPECT_NEAR(s["scroll"].get<double>(), 0.4 * kH, 0.05 * kH) << s.dump();
  EXPECT_EQ(s["pressed"], false);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["kind"], "swipe");

  auto lp = tapline({"io", "longpress", at(0.5, 0.5), "--duration", "700"});
  ASSERT_EQ(lp.exitCode, 0) << lp.out;
  EXPECT_GE(lp.seconds, 0.7);
  ev = events();
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["kind"], "longpress");
  EXPECT_EQ(state()["view"], "app:Mail") << "a long press is not a tap";
  home();
}

// The accuracy tests leave the pointer accelerated and calibrated for it, so they
// come last; CTest runs each in a program of its own, side by side.
TEST_F(Phone, AccuracyWithAPhoneLikeAccelerationCurve) {
  ASSERT_EQ(sim("set accel 0.5"), "");
  accuracy("acceleration 0.5", 101, true);
}

// A common HID mouse table: short reports go a third as far as long ones.
TEST_F(Phone, AccuracyWithASteepAccelerationCurve) {
  ASSERT_EQ(sim("set curve steep"), "");
  accuracy("steep curve", 201, false);
}
