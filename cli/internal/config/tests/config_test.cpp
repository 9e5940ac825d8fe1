/*
 * Runs the configuration code against real files and checks both what it returns and what is left
 * on disk. The fixture tests write a config.json or start without one, load it with LoadFrom, and
 * often load again to prove that a change was saved. The Dir tests instead set TAPLINE_HOME for
 * the whole process, so they must unset it before any assertion can leave the test.
 */
#include "tapline/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;
using tapline::config::Config;

namespace {

// GoogleTest builds a new fixture object for each test, so each has its own dir_ and no
// config.json until it writes or loads one.
class ConfigTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the test loads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }

  testsupport::ScratchDir dir_{"cfg"};
};

const std::string kId("\xa1\xb2\xc3\xd4\xe5\xf6", 6);  // board a1b2c3d4e5f6
// 32 raw bytes of value 7, stored as "07" repeated 32 times.
const std::string kKey(32, '\x07');

TEST_F(ConfigTest, NewHomeGetsClientIdAndExactFileForm) {
  auto cfg = Config::LoadFrom(dir_.path().string());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::string id = (*cfg)->ClientID();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_TRUE((*cfg)->SetKey(kId, kKey, "Tapline e5f6 <1>").ok());
  // The length 6 is needed: without it the string would end at the first zero byte. This board is
  // added second but must come first in the file, and its empty name must leave out the "name"
  // key.
  ASSERT_TRUE((*cfg)->SetKey(std::string("\x00\x00\x00\x00\x00\x01", 6), kKey, "").ok());
  // Builds the hex form of kKey: all '0', then '7' at each odd index, giving "0707...".
  std::string key = std::string(64, '0');
  for (size_t i = 1; i < 64; i += 2) key[i] = '7';
  std::string want = "{\n \"client_id\": \"" + id + "\",\n \"boards\": {\n  \"000000000001\": {\n   \"key\": \"" +
                     key + "\"\n  },\n  \"a1b2c3d4e5f6\": {\n   \"key\": \"" + key +
                     "\",\n   \"name\": \"Tapline e5f6 \\u003c1\\u003e\"\n  }\n },\n \"listen\": {\n  \"on\": false\n }\n}";
  EXPECT_EQ(*base::readFile(path("config.json")), want);
  struct stat st;
  ASSERT_EQ(::stat(path("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file was renamed into place, so none may remain.
  EXPECT_FALSE(fs::exists(path("config.json.tmp")));

  // Read back: same contents.
  auto again = Config::LoadFrom(dir_.path().string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ClientID(), id);
  EXPECT_EQ((*again)->Key(kId), kKey);
}

TEST_F(ConfigTest, MalformedClientIdIsReplacedAndBoardsKept) {
  write("config.json", R"({"client_id":"abc","boards":{"a1b2c3d4e5f6":{"key":")" + std::string(64, 'a') +
                           R"("}},"listen":{"on":true,"mode":"local","second":"zh"}})");
  auto cfg = Config::LoadFrom(dir_.path().string());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->ClientID().size(), 32u);
  // The second load proves the new ID reached the disk. Had it stayed in memory, this load would
  // make another random ID and the two would differ.
  auto onDisk = Config::LoadFrom(dir_.path().string());
  EXPECT_EQ((*onDisk)->ClientID(), (*cfg)->ClientID());
  EXPECT_EQ((*onDisk)->Boards().count("a1b2c3d4e5f6"), 1u);
  auto l = (*onDisk)->GetListen();
  EXPECT_TRUE(l.on);
  EXPECT_EQ(l.mode, "local");
  EXPECT_EQ(l.second, "zh");
}

// A damaged file may still hold board keys, so loading must report it and not write a fresh
// configuration over it.
TEST_F(ConfigTest, InvalidJsonIsAnErrorAndFileUntouched) {
  write("config.json", "{not json");
  auto cfg = Config::LoadFrom(dir_.path().string());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(*base::readFile(path("config.json")), "{not json");
  // The parser's words alone do not say which file is damaged.
  const std::string& why = cfg.error().message();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(why.rfind(path("config.json") + ": ", 0), 0u) << why;
  EXPECT_GT(why.size(), path("config.json").size() + 2) << "the parser's message follows";

  // Valid JSON of the wrong kind gets past the parser and must be turned down by the separate
  // object check.
  write("config.json", "[1, 2]");
  cfg = Config::LoadFrom(dir_.path().string());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), path("config.json") + ": not a JSON object");
}

TEST_F(ConfigTest, NullBoardsAndMalformedKeys) {
  // The client ID is well formed, so loading does not rewrite the file and the test sees just how
  // "boards" is read.
  write("config.json", R"({"client_id":"0123456789abcdef0123456789abcdef","boards":null})");
  auto cfg = Config::LoadFrom(dir_.path().string());
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE((*cfg)->Boards().empty());

  write("config.json", R"({"client_id":"0123456789abcdef0123456789abcdef","boards":{"a1b2c3d4e5f6":{"key":")" +
                           std::string(63, 'a') + R"("}}})");
  cfg = Config::LoadFrom(dir_.path().string());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->Key(kId), std::nullopt);  // 63 digits: no key
}

TEST_F(ConfigTest, MatchByFullIdOrSuffix) {
  auto cfg = *Config::LoadFrom(dir_.path().string());
  ASSERT_TRUE(cfg->SetKey(kId, kKey, "").ok());
  // "5f6" and "4e5f6" are true endings of the ID but not four characters long, so they find
  // nothing; "ffff" has the length but is no ending.
  const std::pair<const char*, size_t> cases[] = {
      {"E5F6", 1}, {"a1b2c3d4e5f6", 1}, {"A1B2C3D4E5F6", 1}, {"5f6", 0}, {"4e5f6", 0}, {"", 0}, {"ffff", 0},
  };
  for (auto& [q, n] : cases) EXPECT_EQ(cfg->Match(q).size(), n) << q;
}

TEST_F(ConfigTest, ForgetRemovesOnlyThatBoardsCalibrationFiles) {
  auto cfg = *Config::LoadFrom(dir_.path().string());
  ASSERT_TRUE(cfg->SetKey(kId, kKey, "").ok());
  // Both boards have the same two forms of file name, so a match that ignored the board ID would
  // delete the second pair as well.
  for (auto name : {"calibration-a1b2c3d4e5f6.json", "calibration-a1b2c3d4e5f6-iPhone15-2.json",
                    "calibration-000000000001.json", "calibration-000000000001-iPhone.json"})
    write(name, "{}");
  ASSERT_TRUE(cfg->Forget("a1b2c3d4e5f6").ok());
  EXPECT_FALSE(fs::exists(path("calibration-a1b2c3d4e5f6.json")));
  EXPECT_FALSE(fs::exists(path("calibration-a1b2c3d4e5f6-iPhone15-2.json")));
  EXPECT_TRUE(fs::exists(path("calibration-000000000001.json")));
  EXPECT_TRUE(fs::exists(path("calibration-000000000001-iPhone.json")));
  EXPECT_TRUE(cfg->Boards().empty());
}

TEST(PhoneCalibrationPath, ReplacesEveryNonAlnumByte) {
  EXPECT_EQ(tapline::config::PhoneCalibrationPath("/h", "a1b2c3d4e5f6", "iPhone 15,2"),
            "/h/calibration-a1b2c3d4e5f6-iPhone-15-2.json");
  // The é is two bytes in UTF-8 and gives two dashes; the third is the separator after the board
  // ID.
  EXPECT_EQ(tapline::config::PhoneCalibrationPath("/h", "x", "\xC3\xA9"), "/h/calibration-x---.json");
}

TEST(Dir, CreatesTaplineHomeWith0700) {
  // Neither parent exists, so Dir has to create the whole chain. The process ID keeps test runs
  // going on at the same time apart.
  auto home = fs::temp_directory_path() / ("home_" + std::to_string(::getpid())) / "nested" / "home";
  ::setenv("TAPLINE_HOME", home.c_str(), 1);
  auto dir = tapline::config::Dir();
  ::unsetenv("TAPLINE_HOME");
  // The variable is unset before this line because a failed ASSERT returns at once and would leave
  // it set for later tests.
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home.string());
  struct stat st;
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Two levels up from the home is the home_PID folder, so the created parents go too.
  fs::remove_all(home.parent_path().parent_path());
}

// Changing a folder's owner needs root; the end-to-end test of the binary runs
// the same check as any user would meet it.
TEST(Dir, RefusesAHomeThatBelongsToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  auto root = fs::temp_directory_path() / ("foreign_" + std::to_string(::getpid()));
  fs::create_directories(root / "theirs");
  ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
  // "mine" is deliberately not created: a missing home must pass the ownership check and be made
  // by Dir.
  struct Case {
    fs::path home;
    bool ok;
  } cases[] = {{root / "theirs", false}, {root / "mine", true}};
  for (const auto& c : cases) {
    ::setenv("TAPLINE_HOME", c.home.c_str(), 1);
    auto dir = tapline::config::Dir();
    ::unsetenv("TAPLINE_HOME");
    ASSERT_EQ(dir.ok(), c.ok) << c.home;
    if (!c.ok)
      EXPECT_EQ(dir.error().message(),
                "agent home " + c.home.string() +
                    " belongs to another user (uid 65534); set TAPLINE_HOME to a folder of your own");
  }
  fs::remove_all(root);
}

}  // namespace
