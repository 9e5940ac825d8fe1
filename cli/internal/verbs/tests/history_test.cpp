/*
 * Checks how requests become history: stepFields turns a request into the action to record, with
 * coordinates as fractions of the picture, and shotSize works out how large that picture was. Both
 * are tested as plain functions over tables of values. The RecordTest fixture then goes through
 * History itself, writing a run into a scratch folder and reading it back with history::Load and
 * history::Read. The order of calls matters there, since a step refers to the screenshot recorded
 * before it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tapline/board/conn.h"
#include "tapline/verbs/verbs.h"
#include "tapline/history/history.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using base::Json;
using namespace tapline::verbs;
namespace history = tapline::history;
namespace video = tapline::video;

namespace {

TEST(StepFieldsTest, WhatEachVerbRecords) {
  // An empty want means that the request leaves no step, as with too few coordinates or a verb
  // that is no action.
  struct Case {
    Request req;
    std::optional<Json> want;
  } cases[] = {
      {{.cmd = "tap", .pts = {585, 633}}, Json{{"action", "tap"}, {"x", 0.5}, {"y", 0.25}}},
      {{.cmd = "longpress", .pts = {117, 2532}, .ms = 0},
       Json{{"action", "longpress"}, {"x", 0.1}, {"y", 1.0}, {"ms", 0}}},
      {{.cmd = "longpress", .pts = {0, 0}, .ms = 2500},
       Json{{"action", "longpress"}, {"x", 0.0}, {"y", 0.0}, {"ms", 2500}}},
      {{.cmd = "swipe", .pts = {585, 2532, 1170, 0}},
       Json{{"action", "swipe"}, {"x1", 0.5}, {"y1", 1.0}, {"x2", 1.0}, {"y2", 0.0}}},
      {{.cmd = "keys", .text = "CMD+A"}, Json{{"action", "key"}, {"combo", "cmd+a"}}},
      {{.cmd = "text", .text = "Hi 你好"}, Json{{"action", "type"}, {"text", "Hi 你好"}}},
      {{.cmd = "button", .text = "home"}, Json{{"action", "home"}}},
      {{.cmd = "button", .text = "HoMe"}, Json{{"action", "home"}}},
      {{.cmd = "button", .text = "volumeup"}, Json{{"action", "button"}, {"button", "volumeup"}}},
      // Out of the screen: done, and recorded, at the nearest edge.
      {{.cmd = "tap", .pts = {1.6e308, -7.5e307}}, Json{{"action", "tap"}, {"x", 1.0}, {"y", 0.0}}},
      {{.cmd = "longpress", .pts = {-1, 5064}, .ms = 10},
       Json{{"action", "longpress"}, {"x", 0.0}, {"y", 1.0}, {"ms", 10}}},
      {{.cmd = "swipe", .pts = {-585, 633, 2340, 1e9}},
       Json{{"action", "swipe"}, {"x1", 0.0}, {"y1", 0.25}, {"x2", 1.0}, {"y2", 1.0}}},
      {{.cmd = "tap", .pts = {1}}, std::nullopt},
      {{.cmd = "swipe", .pts = {1, 2, 3}}, std::nullopt},
      {{.cmd = "screenshot"}, std::nullopt},
      {{.cmd = "calibrate"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Positions are divided by this size: (585, 633) on 1170 x 2532 becomes (0.5, 0.25).
    auto got = stepFields(c.req, 1170, 2532);
    EXPECT_EQ(got, c.want) << c.req.Encode();
  }
  // Without a screen size pointer actions are not recorded; the others are.
  EXPECT_EQ(stepFields({.cmd = "tap", .pts = {1, 2}}, 0, 0), std::nullopt);
  // A key press has no position to scale, so a missing screen size does not matter to it.
  EXPECT_TRUE(stepFields({.cmd = "keys", .text = "tab"}, 0, 0).has_value());
}

TEST(ShotSizeTest, FollowsTheEncodingRule) {
  auto size = [](double scale, long long maxSize) {
    return shotSize(1170, 2532, Request{.cmd = "tap", .scale = scale, .max_size = maxSize});
  };
  // The limit applies to the longer side, here the height: 1170 * 1568 / 2532 = 724.6, rounded to
  // 725.
  EXPECT_EQ(size(0, 1568), std::make_pair(725, 1568));
  EXPECT_EQ(size(0, 500), std::make_pair(231, 500));
  // A limit above the real size leaves the picture as it is; nothing is enlarged, and the same
  // holds for a scale above 1.
  EXPECT_EQ(size(0, 5000), std::make_pair(1170, 2532));
  EXPECT_EQ(size(0.5, 0), std::make_pair(585, 1266));
  EXPECT_EQ(size(1.5, 0), std::make_pair(1170, 2532));
  // This limit does not fit in 32 bits, and cutting it down to an int would leave 0.
  EXPECT_EQ(size(0, 1LL << 40), std::make_pair(1170, 2532));
}

class RecordTest : public ::testing::Test {
 protected:
  // Runs before each test body; until then home_ is empty, even though history_ has already been
  // constructed from it.
  void SetUp() override { home_ = dir_.path().string(); }
  std::string runs() const { return (dir_.path() / "runs").string(); }

  // The declaration order matters: home_ must exist before history_ is constructed from it.
  testsupport::ScratchDir dir_{"rec"};
  std::string home_;
  History history_{home_};
};

TEST_F(RecordTest, ActionsAndShotsBecomeStepsOfOneRun) {
  tapline::board::Conn c("aabbccddeeff", "Tapline eeff", "");
  c.onStatus(R"({"w": 1170, "h": 2532})");
  // Coordinates of a 1568-pixel screenshot are fractions of that picture.
  history_.recordAction(c, nullptr, {.cmd = "tap", .pts = {362.5, 392}, .max_size = 1568});
  video::Image frame(1170, 2532);
  // 725 x 1568 is the size of the picture handed out, not of the frame. The tap above used the
  // same picture: 362.5 / 725 = 0.5 and 392 / 1568 = 0.25.
  history_.recordShot(frame, 725, 1568);
  base::Error busy("busy: the app is using the board; try again when it's closed");
  // A failed action is recorded too, with its error text.
  history_.recordAction(c, &busy, {.cmd = "keys", .text = "Enter"});
  history_.recordAction(c, nullptr, {.cmd = "info"});

  auto run = history::Load(runs(), "");
  ASSERT_TRUE(run.ok()) << run.error().message();
  // Only the tap and the key press are steps; the screenshot is a record of its own and "info"
  // leaves nothing.
  ASSERT_EQ(run->steps.size(), 2u);
  EXPECT_EQ(run->steps[0].action, (Json{{"action", "tap"}, {"x", 0.5}, {"y", 0.25}}));
  // No screenshot had been recorded before the tap, so it has no frame to show.
  EXPECT_EQ(run->steps[0].frame, "");
  EXPECT_EQ(run->steps[1].action, (Json{{"action", "key"}, {"combo", "enter"}}));
  EXPECT_EQ(run->steps[1].error, busy.message());
  // The file number matches the screenshot's place in the run: it is the third record, at index 2
  // below.
  EXPECT_EQ(run->steps[1].frame, "003.jpg");
  auto records = history::Read(runs(), run->id);
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ((*records)[2]["width"], 725);
  EXPECT_EQ((*records)[2]["role"], "screenshot");
  EXPECT_TRUE(fs::file_size(fs::path(run->dir) / "003.jpg") > 0);
}

TEST_F(RecordTest, AFileInPlaceOfTheRunsFolderOnlyLosesTheRecords) {
  // An empty regular file takes the path where the runs folder would go, so no folder can be made
  // there.
  std::ofstream(runs()) << "";
  tapline::board::Conn c("aabbccddeeff", "Tapline eeff", "");
  c.onStatus(R"({"w": 100, "h": 100})");
  history_.recordAction(c, nullptr, {.cmd = "tap", .pts = {1, 2}});
  history_.recordShot(video::Image(10, 10), 10, 10);
  // Recording must neither fail the caller nor replace or write to the file that is in the way.
  EXPECT_TRUE(fs::is_regular_file(runs()));
  EXPECT_EQ(fs::file_size(runs()), 0u);
}

}  // namespace
