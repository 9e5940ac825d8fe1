/*
 * Fixes how progress turns into JSON and back, and which strings count as timestamps. Parsing is
 * strict about key names and value types, fills in what is absent, and takes timestamp text as it
 * comes. valid_timestamps judges that text in a separate step, so a caller that needs real times
 * must run both. The date and time cases call is_rfc3339 directly.
 */
#include "rudix/state/progress.h"

#include <gtest/gtest.h>

namespace rudix::state {
namespace {

using nlohmann::json;

TEST(ProgressJsonTest, WritesEveryKeyInFixedOrderWithStepsInWizardOrder) {
  Progress p;
  p.phone = Phone::Android;
  p.link = Link::Usb;
  // Inserted out of order: the written order follows the wizard.
  p.steps[Step::Verify] = Mark{false, true, std::nullopt};
  p.steps[Step::PhoneSetup] = Mark{true, false, "2024-05-01T10:00:00.000Z"};
  p.steps[Step::Welcome] = Mark{true, false, std::nullopt};
  // Comparing the dumped text makes the order of keys count; comparing JSON objects could miss a
  // change in it.
  EXPECT_EQ(progress_to_json(p).dump(),
            R"({"phone":"android","link":"usb","steps":{"welcome":{"done":true,"skipped":false,"at":null},)"
            R"("phone-setup":{"done":true,"skipped":false,"at":"2024-05-01T10:00:00.000Z"},)"
            R"("verify":{"done":false,"skipped":true,"at":null}},"completedAt":null})");
  EXPECT_EQ(progress_to_json(Progress{}).dump(),
            R"({"phone":null,"link":null,"steps":{},"completedAt":null})");
}

TEST(ProgressJsonTest, RoundTripsThroughJson) {
  Progress p;
  p.phone = Phone::Iphone;
  p.link = Link::Ble;
  // The loop takes Verify as the last step and the values before it as unbroken from 0, so a step
  // added after Verify would be left out.
  for (int i = 0; i <= static_cast<int>(Step::Verify); ++i) {
    // The remainders mix the flags: step 0 has both, step 1 neither, step 2 only done, step 3 only
    // skipped. The day stays between 1 and 9, so the single leading zero always gives two digits.
    p.steps[static_cast<Step>(i)] = Mark{i % 2 == 0, i % 3 == 0, "2024-01-0" + std::to_string(1 + i % 9) + "T00:00:00Z"};
  }
  p.completed_at = "2024-01-09T12:34:56.789+08:00";
  // Going through text, not just the JSON object, also covers what dumping and parsing do to the
  // values.
  auto back = progress_from_json(json::parse(progress_to_json(p).dump()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), p);
}

TEST(ProgressJsonTest, AbsentKeysTakeDefaults) {
  auto r = progress_from_json(json::parse(R"({"steps":{"plug":{"done":true}}})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  Progress want;
  want.steps[Step::Plug] = Mark{true, false, std::nullopt};
  EXPECT_EQ(r.value(), want);
  EXPECT_FALSE(r->phone.has_value());
  EXPECT_FALSE(r->completed_at.has_value());

  auto empty = progress_from_json(json::parse("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), Progress{});
}

TEST(ProgressJsonTest, RejectsAnythingNotListed) {
  // Each text is valid JSON, so json::parse does not throw and the refusal comes from
  // progress_from_json. Null is not the same as absent for skipped and steps: leaving them out
  // gives the default, while null is an error.
  const char* rejected[] = {
      R"({"steps":{"plug":{"done":true,"note":"x"}}})",      // extra mark key
      R"({"phone":"iphone","theme":"dark"})",                // extra progress key
      R"({"steps":{"bluetooth":{"done":true}}})",            // unknown step
      R"({"steps":{"Plug":{"done":true}}})",                 // step names are exact
      R"({"phone":"ipad"})",                                 // unknown phone
      R"({"link":"wifi"})",                                  // unknown link
      R"({"phone":0})",                                      // phones are names, not numbers
      R"({"steps":{"plug":{"done":"yes"}}})",
      R"({"steps":{"plug":{"skipped":null}}})",
      R"({"steps":{"plug":{"at":1714557600}}})",
      R"({"steps":{"plug":true}})",
      R"({"steps":["plug"]})",
      R"({"steps":null})",
      R"({"completedAt":false})",
      R"([])",
      R"(null)",
  };
  for (const char* text : rejected) {
    auto r = progress_from_json(json::parse(text));
    EXPECT_FALSE(r.ok()) << text;
  }
}

TEST(ProgressJsonTest, TimestampsAreNotCheckedWhileParsing) {
  auto r = progress_from_json(json::parse(R"({"steps":{"flash":{"at":"yesterday"}}})"));
  ASSERT_TRUE(r.ok());
  // The text "yesterday" gets through parsing because it is a string, and fails only here.
  EXPECT_FALSE(valid_timestamps(r.value()));
}

TEST(Rfc3339Test, AcceptsDateTimesWithOffset) {
  // 2000 is a leap year because it divides by 400, so its 29 February is accepted.
  for (const char* text : {
           "2024-05-01T10:00:00Z",
           "2024-05-01T10:00:00.123Z",  // the page's form
           "2024-05-01t10:00:00z",
           "2024-05-01T10:00:00.123456789+08:00",
           "2024-05-01T23:59:59-00:30",
           "2024-02-29T00:00:00Z",
           "2000-02-29T00:00:00Z",
           "2016-12-31T23:59:60Z",  // leap second
       }) {
    EXPECT_TRUE(is_rfc3339(text)) << text;
  }
}

TEST(Rfc3339Test, RefusesEverythingElse) {
  // Dates are held to the calendar: 1900 divides by 100 but not by 400, so it has no 29 February.
  // Field widths are exact too, so the month in "2024-5-01" fails for want of a second digit.
  for (const char* text : {
           "",
           "now",
           "2024-05-01",
           "2024-05-01T10:00:00",           // no offset
           "2024-05-01 10:00:00Z",          // space instead of T
           "2024-05-01T10:00Z",             // no seconds
           "2024-05-01T10:00:00.Z",         // empty fraction
           "2024-05-01T10:00:00+0800",      // offset without colon
           "2024-05-01T10:00:00+24:00",
           "2024-05-01T24:00:00Z",
           "2024-05-01T10:60:00Z",
           "2024-13-01T10:00:00Z",
           "2024-00-01T10:00:00Z",
           "2024-04-31T10:00:00Z",
           "2023-02-29T10:00:00Z",
           "1900-02-29T10:00:00Z",
           "2024-5-01T10:00:00Z",
           "2024-05-01T10:00:00Zjunk",
           " 2024-05-01T10:00:00Z",
       }) {
    EXPECT_FALSE(is_rfc3339(text)) << text;
  }
}

TEST(ProgressTimestampsTest, EveryTimestampCounts) {
  Progress p;
  p.steps[Step::Plug] = Mark{true, false, "2024-05-01T10:00:00Z"};
  EXPECT_TRUE(valid_timestamps(p));
  p.completed_at = "soon";
  EXPECT_FALSE(valid_timestamps(p));
  // The completion time is made valid again first, so the last failure can come only from the new
  // mark, even though the Plug mark beside it is good.
  p.completed_at = "2024-05-01T10:00:00Z";
  p.steps[Step::Mcp] = Mark{true, false, "later"};
  EXPECT_FALSE(valid_timestamps(p));
}

}  // namespace
}  // namespace rudix::state
