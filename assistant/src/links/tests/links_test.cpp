/*
 * Checks the rules for versions, links, times, JSON, checkpoints and lookups, and then how
 * CurrentLinks picks between tables. Many tests loop over a list of cases and print the input or a
 * label on failure. Expected URLs are built from default_hosts() and builtin(), so they follow the
 * settings. newer_table() supplies one valid table that later tests spoil, store or offer. Nothing
 * here uses the network; where a Fetch is needed, a counting stub takes its place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rudix/links/links.h"

namespace rudix::links {
namespace {

namespace fs = std::filesystem;

const std::string& repo() {
  return default_hosts().repository;
}
std::string invite(const std::string& code) {
  return "https://" + default_hosts().testflight + "/join/" + code;
}
// Takes the two versions separately so that a test can make the folder and the file name disagree.
std::string apk(const std::string& dir_version, const std::string& file_version) {
  return repo() + "/releases/download/android-app-" + dir_version + "/orvena-ai-android-" +
         file_version + "-oss.apk";
}
std::string tag(const std::string& version) {
  return repo() + "/releases/tag/android-app-" + version;
}

// The pairs 12345 and 123456 mark the limit of five digits for a number. The last case starts with
// a full-width digit, which looks like 1 but is not ASCII.
TEST(AndroidVersion, Forms) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.2.4", true},  {"12345.0.99999", true}, {"0.2", false},    {"0.2.4.1", false},
      {"0.2.x", false}, {"123456.0.0", false},   {"", false},       {"1..2", false},
      {".1.2", false},  {"1.2.", false},         {"1.2.-3", false}, {"１.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_android_version(c.text), c.valid) << c.text;
}

// One good link is not enough: every candidate in the text has to agree. The same code twice
// counts as one, while a second code or a malformed one beside a good one leaves no result.
TEST(IphoneLink, ExtractionRules) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"Join: " + invite("Ab3dE6gH") + " today", invite("Ab3dE6gH")},
      {invite("Ab3dE6gH") + "\n\n" + invite("Ab3dE6gH"), invite("Ab3dE6gH")},  // same code twice
      {invite("Ab3dE6gH") + " " + invite("Zz9yX8wV"), std::nullopt},           // two codes
      {invite("Ab3dE6g") + " " + invite("Ab3dE6gH"), std::nullopt},            // one 7-char code
      {invite("Ab3dE6gH") + ")", std::nullopt},                                // trailing junk
      {invite("Ab3dE6gH9"), std::nullopt},                                     // 9 characters
      {invite("Ab3dE-gH"), std::nullopt},
      {"no link here", std::nullopt},
      {"http://" + default_hosts().testflight + "/join/Ab3dE6gH", std::nullopt},  // not the prefix
      {"see(" + invite("Ab3dE6gH"), std::nullopt},  // piece does not begin with the prefix
  };
  for (const auto& c : cases) EXPECT_EQ(iphone_link(c.text), c.want) << c.text;
}

// The input holds a download URL but the result is the address of the release page. The version
// appears in both the folder and the file name of the download, and the two must match.
TEST(AndroidLink, ExtractionRules) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"Download " + apk("1.2.3", "1.2.3"), tag("1.2.3")},
      {apk("1.2.3", "1.2.3") + "\t" + apk("1.2.3", "1.2.3"), tag("1.2.3")},
      {apk("1.2.3", "1.2.4"), std::nullopt},  // file name names another version
      {apk("1.2.3", "1.2.3") + " " + apk("1.2.4", "1.2.4"), std::nullopt},
      {apk("1.2", "1.2"), std::nullopt},
      {apk("1.2.3", "1.2.3") + "?x=1", std::nullopt},
      {repo() + "/releases/download/android-app-1.2.3", std::nullopt},
      {tag("1.2.3"), std::nullopt},  // a tag page is not a download link
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(android_link(c.text), c.want) << c.text;
}

TEST(UnixSeconds, OffsetsAndFractions) {
  EXPECT_EQ(unix_seconds("1970-01-01T00:00:00Z"), 0);
  // This and the next two lines name one instant: 16:30 minus 8:00 and 03:00 plus 5:30 are both
  // 08:30 UTC. The fraction .123 is dropped.
  EXPECT_EQ(unix_seconds("2026-11-20T08:30:00Z"), 1795163400);
  EXPECT_EQ(unix_seconds("2026-11-20T16:30:00.123+08:00"), 1795163400);
  EXPECT_EQ(unix_seconds("2026-11-20T03:00:00-05:30"), 1795163400);
  // A space in place of the T is refused.
  EXPECT_EQ(unix_seconds("2026-11-20 08:30:00Z"), std::nullopt);
  EXPECT_EQ(unix_seconds("yesterday"), std::nullopt);
}

TEST(Builtin, PassesItsOwnChecksAndNamesVersion024) {
  const LinkManifest& table = builtin();
  EXPECT_TRUE(checkpoint_valid(table));
  // Tied to the version in the built-in table, so this line has to change together with that
  // table.
  EXPECT_EQ(table.links.at("android"), tag("0.2.4"));
  EXPECT_EQ(table.links.at("source"), table.source);
  EXPECT_TRUE(table.links.at("docs").ends_with("/cli/README.zh-CN.md"));
  EXPECT_EQ(unix_seconds(table.updated_at), table.version);
}

// Two orders are at work: the outer keys keep the order in which to_json inserts them, while the
// links come out sorted because they are held in a std::map.
TEST(Json, KeyOrderAndRoundTrip) {
  LinkManifest table = builtin();
  auto j = to_json(table);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "source", "updatedAt", "links"}));
  std::vector<std::string> link_keys;
  for (const auto& [k, v] : j["links"].items()) link_keys.push_back(k);
  EXPECT_EQ(link_keys, (std::vector<std::string>{"android", "docs", "iphone", "source"}));
  EXPECT_EQ(from_json(nlohmann::json::parse(j.dump())), table);
  EXPECT_EQ(
      from_json(nlohmann::json::parse(R"({"version":-1,"source":"","updatedAt":"","links":{}})")),
      std::nullopt);
  // 4294967296 is one more than a 32-bit version can hold and would become 0 if it were cast
  // unchecked.
  EXPECT_EQ(from_json(nlohmann::json::parse(
                R"({"version":4294967296,"source":"","updatedAt":"","links":{}})")),
            std::nullopt);
}

// A valid table one day newer than the built-in one.
LinkManifest newer_table() {
  LinkManifest t = builtin();
  // 86400 seconds are one day, and the date below must move by the same amount. The literal fits
  // only while the built-in table is dated 2026-11-20T08:30:00Z.
  t.version = builtin().version + 86400;
  t.updated_at = "2026-11-21T08:30:00Z";
  t.source = repo() + "/tree/" + std::string(40, 'a');
  t.links["iphone"] = invite("Qw3rTy12");
  t.links["android"] = tag("0.3.0");
  return t;
}

TEST(CheckpointValid, Rules) {
  // The unspoiled table has to pass first; otherwise the refusals below could come from something
  // other than the change under test.
  ASSERT_TRUE(checkpoint_valid(newer_table()));
  struct Case {
    const char* what;
    std::function<void(LinkManifest&)> spoil;
  } cases[] = {
      {"source of another repository",
       [](LinkManifest& t) { t.source = "https://example.com/tree/" + std::string(40, 'a'); }},
      {"source with 39 hex digits",
       [](LinkManifest& t) { t.source = repo() + "/tree/" + std::string(39, 'a'); }},
      {"source with a non-hex digit",
       [](LinkManifest& t) { t.source = repo() + "/tree/" + std::string(39, 'a') + "g"; }},
      {"updatedAt not RFC 3339", [](LinkManifest& t) { t.updated_at = "2026-11-21"; }},
      {"version not the time of updatedAt", [](LinkManifest& t) { t.version += 1; }},
      {"older than the built-in table",
       [](LinkManifest& t) {
         // Version and date both go back 60 seconds, from 08:30 to 08:29. They still agree, so it
         // is the age rule that refuses the table.
         t.version = builtin().version - 60;
         t.updated_at = "2026-11-20T08:29:00Z";
       }},
      {"fifth link", [](LinkManifest& t) { t.links["extra"] = "https://x"; }},
      {"docs changed", [](LinkManifest& t) { t.links["docs"] = repo() + "/blob/main/README.md"; }},
      {"source link changed", [](LinkManifest& t) { t.links["source"] = t.source; }},
      {"iphone malformed", [](LinkManifest& t) { t.links["iphone"] = invite("short"); }},
      {"iphone missing",
       [](LinkManifest& t) {
         // Swapping one id for another keeps the count at four, so the refusal comes from the
         // missing iphone link and not from the number of links.
         t.links.erase("iphone");
         t.links["x"] = "y";
       }},
      {"android without version", [](LinkManifest& t) { t.links["android"] = tag("latest"); }},
      {"android elsewhere",
       [](LinkManifest& t) {
         // The version 0.3.0 is well formed; only the repository in front of it is wrong.
         t.links["android"] = "https://example.com/releases/tag/android-app-0.3.0";
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    LinkManifest t = newer_table();
    c.spoil(t);
    EXPECT_FALSE(checkpoint_valid(t)) << c.what;
  }
  LinkManifest upper = newer_table();
  upper.source = repo() + "/tree/" + std::string(40, 'A');
  EXPECT_TRUE(checkpoint_valid(upper)) << "hex digits of either case";
}

class CheckpointFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. Leftovers under the same name are
    // removed before the folder is made.
    dir_ = fs::temp_directory_path() /
           ("links-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& p, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(CheckpointFile, ReadsOnlyASmallRegularValidFile) {
  fs::path good = dir_ / "links.json";
  write(good, to_json(newer_table()).dump(2));
  EXPECT_EQ(read_checkpoint(good), newer_table());

  fs::path padded = dir_ / "padded.json";  // valid JSON, but over 8 KiB
  // Trailing spaces are legal JSON, so the size limit alone refuses this file.
  write(padded, to_json(newer_table()).dump(2) + std::string(8192, ' '));
  EXPECT_EQ(read_checkpoint(padded), std::nullopt);

  fs::path damaged = dir_ / "damaged.json";
  // Fifty bytes end in the middle of the table, which leaves JSON that cannot be parsed.
  write(damaged, to_json(newer_table()).dump(2).substr(0, 50));
  EXPECT_EQ(read_checkpoint(damaged), std::nullopt);

  fs::path link = dir_ / "link.json";
  // The link points to the valid file above, so it is refused for being a link and not for its
  // content.
  fs::create_symlink(good, link);
  EXPECT_EQ(read_checkpoint(link), std::nullopt);

  fs::path fifo = dir_ / "fifo.json";
  // Opening a FIFO for reading normally waits for a writer, and there is none here. O_NONBLOCK
  // lets the open return, and the regular-file check then refuses it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_checkpoint(fifo), std::nullopt);  // and does not hang

  EXPECT_EQ(read_checkpoint(dir_ / "missing.json"), std::nullopt);
}

TEST(Target, ResolvesKnownIdsAndChecksExpectedUrl) {
  const LinkManifest& t = builtin();
  EXPECT_EQ(target(t, "iphone").value(), t.links.at("iphone"));
  EXPECT_EQ(target(t, "docs", t.links.at("docs")).value(), t.links.at("docs"));
  struct Case {
    std::string id;
    std::optional<std::string> expected;
  } refused[] = {{"mail", std::nullopt}, {"", std::nullopt}, {"iphone", "https://evil.example/"}};
  // The first two cases fail on the id. The third has a known id but expects a URL that the table
  // does not hold.
  for (const auto& c : refused) {
    auto r = c.expected ? target(t, c.id, *c.expected) : target(t, c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().kind, error::ErrorKind::Internal);
  }
  LinkManifest partial = t;
  // Here the id is a known one, but the table has no link for it.
  partial.links.erase("android");
  EXPECT_FALSE(target(partial, "android").ok());
}

}  // namespace
}  // namespace rudix::links

#include "rudix/links/current.h"

namespace rudix::links {
namespace {

// offer returns the table in force afterwards, so the return value shows whether the offered one
// was taken.
TEST(CurrentLinks, MovesOnlyForwardAndMockNeverFetches) {
  CurrentLinks current;
  EXPECT_EQ(current.get(), builtin());
  LinkManifest newer = newer_table();
  EXPECT_EQ(current.offer(newer), newer);
  LinkManifest older = builtin();
  EXPECT_EQ(current.offer(older), newer) << "an older table never replaces a newer one";
  EXPECT_EQ(current.offer(std::nullopt), newer) << "a failed refresh keeps the table";

  int fetches = 0;
  // The stub counts its calls and returns an empty optional, which stands for a failed request.
  Fetch counting = [&](const std::string&) {
    ++fetches;
    return std::optional<std::string>();
  };
  // The flag true selects the mock, which must answer from the current table without a single
  // fetch.
  EXPECT_EQ(current.refresh_command("/nonexistent", true, counting), newer);
  EXPECT_EQ(fetches, 0);
  // The first request fails, so refresh stops before it uses the home path, and the table offered
  // earlier stays.
  EXPECT_EQ(current.refresh_command("/nonexistent", false, counting), newer);
  EXPECT_EQ(fetches, 1) << "the real refresh asks for the newest commit, which fails here";
}

// An expected URL may match either the current table or the built-in one, and the matching URL is
// what comes back. One found in neither is refused, and so is an unknown id.
TEST(CurrentLinks, ResolveFallsBackToTheBuiltInTable) {
  CurrentLinks current;
  current.offer(newer_table());
  EXPECT_EQ(current.resolve("iphone", std::nullopt).value(), newer_table().links.at("iphone"));
  // A page still holding the start-up (built-in) link may open it.
  EXPECT_EQ(current.resolve("iphone", builtin().links.at("iphone")).value(),
            builtin().links.at("iphone"));
  EXPECT_FALSE(
      current.resolve("iphone", std::string_view("https://elsewhere.example/join/AAAAAAAA")).ok());
  EXPECT_FALSE(current.resolve("mail", std::nullopt).ok());
}

}  // namespace
}  // namespace rudix::links
