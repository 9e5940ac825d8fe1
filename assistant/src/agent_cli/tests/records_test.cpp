// The page's records: exact key names and order, and strict reading back.

#include <gtest/gtest.h>

#include "rudix/agent_cli/records.h"

namespace rudix::agent_cli {
namespace {

using nlohmann::ordered_json;

// Each record is compared as dumped text, not as parsed values, so a renamed key, a changed order
// or a number written as a string all fail. ordered_json keeps the order of insertion; plain
// nlohmann::json would sort the keys and put height before width in the Screenshot case.
TEST(Records, WrittenWithThePagesKeys) {
  EXPECT_EQ(ordered_json(CliInstall{"/h/.rudix-assistant/bin/tapline", "main-0123456789ab"}).dump(),
            R"({"path":"/h/.rudix-assistant/bin/tapline","version":"main-0123456789ab"})");
  EXPECT_EQ(ordered_json(PairDevice{"a1b2c3d4e5f6", "Tapline e5f6", true}).dump(),
            R"({"id":"a1b2c3d4e5f6","name":"Tapline e5f6","paired":true})");
  EXPECT_EQ(ordered_json(PairResult{"a1b2c3d4e5f6", "Tapline e5f6"}).dump(),
            R"({"boardId":"a1b2c3d4e5f6","name":"Tapline e5f6"})");
  // The record is filled by position, so the order of its fields matters here too. Mirroring,
  // frozen and busy alternate true, false, true, and the two hid flags differ, so exchanging
  // neighbours among them changes the text.
  BoardStatus s{true,  true, "a1b2c3d4e5f6", "Tapline e5f6", "0.2.11", true,
                false, true, {true, false},  "ble",          "ap"};
  EXPECT_EQ(
      ordered_json(s).dump(),
      R"({"reachable":true,"paired":true,"boardId":"a1b2c3d4e5f6","name":"Tapline e5f6","firmware":"0.2.11",)"
      R"("mirroring":true,"frozen":false,"busy":true,"hid":{"usb":true,"ble":false},"via":"ble","network":"ap"})");
  EXPECT_EQ(ordered_json(Screenshot{"iVBORw0KGgo=", 1170, 2532}).dump(),
            R"({"pngBase64":"iVBORw0KGgo=","width":1170,"height":2532})");
}

TEST(Records, ReadBackAsWritten) {
  BoardStatus full{true, true, "a1b2c3d4e5f6", "n",    "f",  true,
                   true, true, {true, true},   "wifi", "sta"};
  EXPECT_EQ(ordered_json(full).get<BoardStatus>(), full);
  // A record that was never filled in must survive the trip as well, empty strings and false flags
  // included.
  EXPECT_EQ(ordered_json(BoardStatus{}).get<BoardStatus>(), BoardStatus{});
  // 4294967295 is the largest 32-bit unsigned value, the upper edge of what a width may hold; the
  // strict test refuses the next number up.
  Screenshot shot{"AAAA", 4294967295u, 1};
  EXPECT_EQ(ordered_json(shot).get<Screenshot>(), shot);
  PairDevice d{"a", "b", false};
  EXPECT_EQ(ordered_json(d).get<PairDevice>(), d);
  PairResult p{"a1b2c3d4e5f6", "x"};
  EXPECT_EQ(ordered_json(p).get<PairResult>(), p);
  CliInstall c{"/p", "v"};
  EXPECT_EQ(ordered_json(c).get<CliInstall>(), c);
}

TEST(Records, ReadingIsStrict) {
  const char* refused[] = {
      R"({"id":"a","name":"b"})",              // PairDevice without paired
      R"({"id":"a","name":"b","paired":1})",   // paired not a boolean
      R"({"id":1,"name":"b","paired":true})",  // id not a string
  };
  for (const char* text : refused)
    EXPECT_THROW(ordered_json::parse(text).get<PairDevice>(), nlohmann::json::exception) << text;
  // nlohmann's plain conversion to a 32-bit unsigned would not throw here: -1 would wrap to
  // 4294967295, and the 4294967296 of the next check would become 0. The reader therefore has to
  // check the range itself.
  EXPECT_THROW(ordered_json::parse(R"({"pngBase64":"A","width":-1,"height":1})").get<Screenshot>(),
               nlohmann::json::exception);
  EXPECT_THROW(
      ordered_json::parse(R"({"pngBase64":"A","width":4294967296,"height":1})").get<Screenshot>(),
      nlohmann::json::exception);
  // Starting from a complete record and erasing one key leaves the missing key as the only
  // possible reason for the throw.
  auto status = ordered_json(BoardStatus{});
  status.erase("network");
  EXPECT_THROW(status.get<BoardStatus>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace rudix::agent_cli
