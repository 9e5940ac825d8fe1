// An Android phone end to end: the real tapline and its daemon against the
// simulated board in Android mode, whose phone app shares its screen over loopback
// TCP. Screenshots are checked against what the simulated phone shows, taps
// against where the phone says they landed.

#include <cmath>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "sim_home.h"
#include "tapline/video/image.h"
#include "tapline/video/picture_diff.h"

using namespace std::chrono_literals;
namespace video = tapline::video;

namespace {

constexpr int kW = 480, kH = 960;  // the phone's natural (portrait) screen here

// JPEG on the way blurs edges a little; another picture is far beyond this.
bool sameScreen(const video::PictureDiff& d) {
  return d.mean < 4 && d.farFraction < 0.03;
}

class Android : public e2e::SimHome {
 protected:
  void SetUp() override {
    e2e::SimHome::SetUp();
    extraEnv_["SIM_PHONE"] = "android";
    extraEnv_["SIM_SCREEN_SIZE"] = std::to_string(kW) + "x" + std::to_string(kH);
    extraEnv_["SIM_WIFI_PORT"] = "0";  // side by side with other simulators
  }

  e2e::Outcome shoot(const std::string& name) {
    return tapline({"screenshot", "--output", root_.string() + "/" + name + ".png"});
  }

  // What the phone shows now, as it tells it.
  video::Image shown(const std::string& name) {
    std::string path = root_.string() + "/" + name + ".sim.png";
    EXPECT_EQ(send("sim png " + path), "");
    return decodeFile(path);
  }

  // Screenshots until one matches what the phone shows (a turned screen reaches the
  // daemon with the next frame, and nothing waits for it without an action).
  video::Image shotOnceShown(const std::string& name, video::PictureDiff* last) {
    video::Image shot;
    for (int i = 0; i < 30; i++) {
      auto r = shoot(name);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      shot = decodeFile(root_.string() + "/" + name + ".png");
      auto sim = shown(name);
      if (shot.width == sim.width && shot.height == sim.height) {
        *last = video::pictureDiff(shot, sim);
        if (sameScreen(*last)) break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return shot;
  }

  // The error of the first screenshot that fails, within a few tries.
  std::string nextShotError() {
    for (int i = 0; i < 20; i++) {
      auto r = shoot("after");
      if (r.exitCode != 0) return r.json().value("error", r.out);
      std::this_thread::sleep_for(250ms);
    }
    return "";
  }
};

TEST_F(Android, ScreenshotIsTheSharedScreen) {
  extraEnv_["SIM_CLOCK_AHEAD"] = "600000";  // the phone's clock 10 minutes ahead
  pair();
  video::PictureDiff diff;
  auto shot = shotOnceShown("first", &diff);
  EXPECT_EQ(shot.width, kW);
  EXPECT_EQ(shot.height, kH);
  EXPECT_TRUE(sameScreen(diff)) << "mean " << diff.mean << " far " << diff.farFraction;
  auto log = base::readFile(home_ + "/daemon.log").value_or("");
  EXPECT_NE(log.find(": Android screen share connected (127.0.0.1:"), std::string::npos) << log;
}

TEST_F(Android, TapsLandWhereTheyPointInEveryRotation) {
  pair();
  // Plain background in the phone's natural orientation at (0.15, 0.85), as fractions
  // of the turned screen for each rotation.
  struct Case {
    int rotation;
    double fx, fy;
  } cases[] = {{0, 0.15, 0.85}, {1, 0.85, 0.85}, {2, 0.85, 0.15}, {3, 0.15, 0.15}};
  for (const auto& tc : cases) {
    SCOPED_TRACE("rotation " + std::to_string(tc.rotation));
    EXPECT_EQ(send("sim share rotate " + std::to_string(tc.rotation)), "");
    video::PictureDiff diff;
    auto shot = shotOnceShown("r" + std::to_string(tc.rotation), &diff);
    bool sideways = tc.rotation % 2 == 1;
    ASSERT_EQ(shot.width, sideways ? kH : kW);
    ASSERT_EQ(shot.height, sideways ? kW : kH);
    ASSERT_TRUE(sameScreen(diff));
    (void)send("sim events");  // forget earlier input
    long x = std::lround(tc.fx * shot.width), y = std::lround(tc.fy * shot.height);
    auto r = tapline({"io", "tap", std::to_string(x) + "," + std::to_string(y)});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.json()["data"].value("pen", false), true) << r.out;
    auto report = base::parseJson(send("sim events"));
    ASSERT_TRUE(report && report->is_object());
    auto events = (*report)["events"];
    ASSERT_EQ(events.size(), 1u) << report->dump();
    EXPECT_EQ(events[0].value("kind", ""), "click");
    EXPECT_NEAR(events[0].value("sx", -100.0), x, 2) << events[0].dump();
    EXPECT_NEAR(events[0].value("sy", -100.0), y, 2) << events[0].dump();
  }
}

TEST_F(Android, TheAppsReasonForEndingComesWithTheNextError) {
  pair();
  auto first = shoot("first");
  ASSERT_EQ(first.exitCode, 0) << first.out;
  EXPECT_EQ(send("sim share end locked-by-test"), "");
  auto err = nextShotError();
  EXPECT_NE(err.find("the Android phone isn't sharing its screen: "), std::string::npos) << err;
  EXPECT_NE(err.find(" (the app said: locked-by-test)"), std::string::npos) << err;
  auto log = base::readFile(home_ + "/daemon.log").value_or("");
  EXPECT_NE(log.find(": Android screen share ended: locked-by-test"), std::string::npos) << log;
}

TEST_F(Android, ShareEndedAfterSomeFramesBySetting) {
  extraEnv_["SIM_SHARE_END_AFTER"] = "2";
  extraEnv_["SIM_SHARE_END_REASON"] = "enough";
  pair();
  auto first = shoot("first");
  ASSERT_EQ(first.exitCode, 0) << first.out;
  // Two frames: the first one, then a changed screen after a tap.
  (void)tapline({"io", "tap", "240,900"});
  auto err = nextShotError();
  EXPECT_NE(err.find("(the app said: enough)"), std::string::npos) << err;
}

TEST_F(Android, AnOldOfferIsRefusedByTheProof) {
  extraEnv_["SIM_SHARE_FAULT"] = "old-offer";
  pair();
  auto r = shoot("shot");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.json().value("error", ""),
            "can't reach the Android phone's screen share (the phone's proof does not match (an "
            "old offer? start sharing again in the app)): is this computer on the phone's Wi-Fi?")
      << r.out;
}

TEST_F(Android, AReplayedRecordEndsTheShare) {
  extraEnv_["SIM_SHARE_FAULT"] = "replay:3";
  pair();
  (void)shoot("shot");  // may still see the first frame
  std::string log;
  for (int i = 0; i < 40; i++) {
    log = base::readFile(home_ + "/daemon.log").value_or("");
    if (log.find("Android screen share ended") != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_NE(log.find(": Android screen share ended: screen link: a frame did not authenticate"),
            std::string::npos)
      << log;
}

}  // namespace
