#pragma once
// An agent home whose daemon drives the simulated board: pairing, raw board
// commands, and pictures the tests save. For test programs built with
// TAPLINE_SIM_BIN.

#include "base/files.h"
#include "base/strings.h"
#include "harness.h"
#include "tapline/video/image.h"

namespace e2e {

class SimHome : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    extraEnv_["TAPLINE_SIM"] = TAPLINE_SIM_BIN;
    extraEnv_["CLI_SIM_NVS"] = root_.string() + "/board.nvs";
  }
  void TearDown() override {
    // The simulator's error output goes to the daemon's log: under the sanitizer
    // build its reports land there.
    tapline({"daemon", "stop"});
    auto log = base::readFile(home_ + "/daemon.log").value_or("");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    Home::TearDown();
  }

  void pair() {
    auto p = tapline({"pair"});
    ASSERT_EQ(p.exitCode, 0) << p.out;
  }

  // A board command through the daemon's raw send; its reply text.
  std::string send(const std::string& command) {
    std::vector<std::string> args{"device", "send"};
    for (auto& w : base::split(command, " ")) args.push_back(w);
    auto r = tapline(args);
    EXPECT_EQ(r.exitCode, 0) << command << ": " << r.out;
    return r.json()["data"].value("reply", "");
  }

  tapline::video::Image decodeFile(const std::string& path) {
    auto bytes = base::readFile(path);
    EXPECT_TRUE(bytes.ok()) << path;
    if (!bytes.ok()) return {};
    auto img = tapline::video::decodeImage(*bytes);
    EXPECT_TRUE(img.ok()) << path << ": " << img.error().message();
    return img.ok() ? *img : tapline::video::Image{};
  }
};

}  // namespace e2e
