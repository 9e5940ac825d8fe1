// `tapline calibrate` against the simulated board and its drawn phone, mirrored
// as real H.264 through ffmpeg.

#include <sys/stat.h>

#include <cmath>
#include <regex>

#include "base/files.h"
#include "base/strings.h"
#include "harness.h"

namespace {

// Measures calibration from the outside: the span that the command reports is held against the one
// the simulated phone states about itself, within 3 %. The fixture pairs in SetUp and keeps the
// board's id, which is part of the calibration file's name. Tests change the simulated phone with
// "sim" commands sent through the board, then read the result from the command's JSON, the saved
// file and the daemon's log. A hidden pointer and stalled video have to fail with their own texts.
constexpr const char* kNotFound =
    "calibration: pointer not found on screen (is the mouse pointer visible, AssistiveTouch on, "
    "Screen Mirroring on?)";

class Calibrate : public e2e::Home {
 protected:
  void SetUp() override {
    e2e::Home::SetUp();
    extraEnv_["TAPLINE_SIM"] = TAPLINE_SIM_BIN;
    extraEnv_["CLI_SIM_NVS"] = root_.string() + "/board.nvs";
    auto p = tapline({"pair"});
    ASSERT_EQ(p.exitCode, 0) << p.out;
    id_ = p.json()["data"].value("id", "");
  }

  // Splits the command at spaces so that each word is its own argument, as a shell would pass it.
  // The "sim set" commands answer with an empty reply, which the tests assert before they go on.
  std::string send(const std::string& command) {
    std::vector<std::string> args{"device", "send"};
    for (auto& w : base::split(command, " ")) args.push_back(w);
    auto r = tapline(args);
    EXPECT_EQ(r.exitCode, 0) << command << ": " << r.out;
    return r.json()["data"].value("reply", "");
  }
  // What the simulated phone says about itself (size, pointer, true span).
  base::Json state() { return base::parseJson(send("sim state")).value_or(base::Json()); }

  // Counts over the whole log, so lines written by a daemon before a restart are included.
  int countInLog(const std::string& needle) {
    auto log = base::readFile(home_ + "/daemon.log").value_or("");
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  }

  std::string id_;
};

TEST_F(Calibrate, MeasuresTheSpanAndSurvivesADaemonRestart) {
  auto r = tapline({"calibrate"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto data = r.json()["data"];
  auto s = state();
  // The tolerance scales with the phone: for a true width of 1000, a measured 970 to 1030 passes.
  double trueW = s["span"]["w"].get<double>(), trueH = s["span"]["h"].get<double>();
  EXPECT_NEAR(data["span"]["w"].get<double>(), trueW, 0.03 * trueW) << r.out;
  EXPECT_NEAR(data["span"]["h"].get<double>(), trueH, 0.03 * trueH) << r.out;
  ASSERT_TRUE(data.contains("error")) << "the check point was found: " << r.out;
  EXPECT_LT(data["error"].get<double>(), 0.03);

  // The phone reports its model, so the model lives in the phone's file.
  std::string file = home_ + "/calibration-" + id_ + "-iPhone-14.json";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
  // The mask drops the file type bits; the rest must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = base::parseJson(*base::readFile(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["src"], "iPhone 14");
  EXPECT_EQ((*saved)["v"], 4);

  // A new daemon taps with the saved model: no second calibration.
  ASSERT_EQ(tapline({"daemon", "stop"}).exitCode, 0);
  int w = s["w"].get<int>(), h = s["h"].get<int>();
  // Integer arithmetic on the phone's own size: a 390 by 844 screen gives 117,717.
  int tx = w * 3 / 10, ty = h * 85 / 100;  // plain background below the icons
  auto tap = tapline({"io", "tap", std::to_string(tx) + "," + std::to_string(ty)});
  ASSERT_EQ(tap.exitCode, 0) << tap.out;
  // The one line expected here is from the calibrate command above.
  EXPECT_EQ(countInLog("calibration: span"), 1) << "the restarted daemon calibrated again";
  auto after = state();
  EXPECT_NEAR(after["x"].get<double>(), tx, 0.03 * w);
  EXPECT_NEAR(after["y"].get<double>(), ty, 0.03 * h);
}

TEST_F(Calibrate, AcceleratedPointer) {
  // Set before calibrating, so the measurement itself runs with acceleration on.
  ASSERT_EQ(send("sim set accel 1"), "");
  auto r = tapline({"calibrate"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto s = state();
  double trueW = s["span"]["w"].get<double>();
  EXPECT_NEAR(r.json()["data"]["span"]["w"].get<double>(), trueW, 0.03 * trueW) << r.out;
}

TEST_F(Calibrate, HiddenPointerIsNotFoundAndNothingIsSaved) {
  ASSERT_EQ(send("sim set pointer off"), "");
  auto r = tapline({"calibrate"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.json()["error"], kNotFound) << r.out;
  // Both names are checked, with the phone's model and with the board's id alone, so a file under
  // either fails the test.
  EXPECT_FALSE(base::fileExists(home_ + "/calibration-" + id_ + "-iPhone-14.json"));
  EXPECT_FALSE(base::fileExists(home_ + "/calibration-" + id_ + ".json"));
}

TEST_F(Calibrate, StalledVideoIsExplained) {
  // Mirroring claims to stream but sends nothing: the pointer moves unseen.
  ASSERT_EQ(tapline({"screenshot", "--output", root_.string() + "/first.png"}).exitCode, 0);
  // Comes after a screenshot that succeeded, so video has already been received when it stops and
  // the failure is stale video.
  ASSERT_EQ(send("sim stall on"), "");
  auto r = tapline({"calibrate"}, "", std::chrono::seconds(120));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  std::string err = r.json().value("error", "");
  // rfind from position 0 is a prefix test; what follows "video stale: " is left open.
  EXPECT_EQ(err.rfind("calibration: no fresh video to find the pointer in: video stale: ", 0), 0u)
      << err;
}

}  // namespace
