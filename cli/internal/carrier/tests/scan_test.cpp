/*
 * Feeds hand-written advertisements through note() into a SeenTable and checks the list that
 * boards() makes of it, with no radio involved. Advertisements with the same identifier build up
 * one entry, and boards() then decides which entries are boards, which are app-only and which are
 * hidden. Suffix, the four characters that tie an app-only entry to its CLI twin, is tested
 * separately.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tapline/carrier/scan.h"

namespace tapline::carrier {
namespace {

const std::string kCli = kCliService;
const std::string kApp = kAppService;

struct Case {
  std::string name;
  std::vector<Advert> ads;
  // Expected boards as "Name|AppOnly", in any order within each group.
  std::vector<std::string> want;
};

std::string show(const Found& f) {
  return f.Name + (f.AppOnly ? "|app" : "|cli");
}

TEST(Scan, BoardsFromAdvertisements) {
  // The fields of an advertisement are identifier, address, name, signal and service UUIDs. An
  // empty name or service list adds nothing and erases nothing: in the first case the service
  // comes from one advertisement and the name from the next.
  Case cases[] = {
      {"cli board, name arrives in a later advertisement",
       {{"u1", "a1", "", -70, {kCli}}, {"u1", "a1", "Tapline 6AD5", -60, {}}},
       {"Tapline 6AD5|cli"}},
      {"cli board that never sends a name", {{"u1", "a1", "", -70, {kCli}}}, {"Tapline|cli"}},
      {"app-only board with no CLI twin is listed once",
       {{"u1", "a1", "Tapline 1F2E", -70, {kApp}}, {"u1", "a1", "Tapline 1F2E", -65, {kApp}}},
       {"Tapline 1F2E|app"}},
      {"app-only entry hidden by a CLI board with the same suffix",
       {{"u1", "a1", "Tapline 1F2E", -70, {kApp}}, {"u2", "a2", "Tapline 1f2e", -70, {kCli}}},
       {"Tapline 1f2e|cli"}},
      {"app-only entries without a suffix are left out",
       {{"u1", "a1", "Tapline", -70, {kApp}}, {"u2", "a2", "Tapline 12345", -70, {kApp}}},
       {}},
      {"flags stick: cli once seen stays a cli board",
       {{"u1", "a1", "Tapline AB12", -70, {kCli, kApp}}, {"u1", "a1", "", -50, {kApp}}},
       {"Tapline AB12|cli"}},
      {"other peripherals are not boards",
       {{"u9", "a9", "Headphones", -40, {"0000180f-0000-1000-8000-00805f9b34fb"}}},
       {}},
      {"service UUIDs compare without case",
       {{"u1", "a1", "Tapline 0001", -70, {"6E400001-A9E8-4B1B-9C39-6D6F8A3C0010"}}},
       {"Tapline 0001|cli"}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh table, because identifiers such as u1 return in other cases and
    // would merge.
    SeenTable t;
    for (const auto& ad : c.ads) note(t, ad);
    std::vector<std::string> got;
    for (const auto& f : boards(t)) got.push_back(show(f));
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(Scan, KeepsIdentifierAddressAndLastSignal) {
  SeenTable t;
  note(t, {"uuid-1", "addr-1", "Tapline 6AD5", -80, {kCli}});
  // Same identifier, so this updates the first entry: the signal goes from -80 to -55, while the
  // address, name and CLI service stay as first heard.
  note(t, {"uuid-1", "addr-ignored", "", -55, {}});
  auto b = boards(t);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Addr, "uuid-1");
  EXPECT_EQ(b[0].ref, "addr-1");
  EXPECT_EQ(b[0].RSSI, -55);
  EXPECT_FALSE(b[0].AppOnly);
}

TEST(Scan, AppOnlyComesAfterCliBoards) {
  SeenTable t;
  // The app-only board comes first by arrival, identifier and name, so only its AppOnly flag can
  // move it to second place.
  note(t, {"a", "a", "Tapline 0000", 0, {kApp}});
  note(t, {"z", "z", "Tapline 9999", 0, {kCli}});
  auto b = boards(t);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_FALSE(b[0].AppOnly);
  EXPECT_TRUE(b[1].AppOnly);
}

// Three or five characters after the space give no suffix. Lower case is what lets 1F2E and 1f2e
// match as twins.
TEST(Suffix, Cases) {
  struct {
    std::string name, want;
  } cases[] = {
      {"Tapline 6AD5", "6ad5"},    {"Tapline", ""}, {"Tapline 6AD", ""}, {"Tapline 6AD55", ""},
      {"My Tapline abcd", "abcd"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Suffix(Found{c.name}), c.want) << c.name;
}

}  // namespace
}  // namespace tapline::carrier
