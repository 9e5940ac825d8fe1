/*
 * Tests the upgrade from version strings up to a replaced program file. The plain tests check
 * parsing, ordering and decoding in memory. The Download fixture gives each test a web server, a
 * scratch folder and an old program, then runs Install, Fetch or httpGet over loopback HTTP.
 * Wherever Install is expected to fail, the test also checks that the old program's content is
 * still there. The choice of library files is shared by the whole process, so tests that change it
 * must put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/shared_library.h"
#include "fixtures.h"
#include "tapline/libcrypto/libcrypto.h"
#include "tapline/upgrade/upgrade.h"
#include "testsupport/scratch_dir.h"

namespace {

using namespace tapline::upgrade;
using upgrade_fixtures::makeArchive;
using upgrade_fixtures::sha256Hex;
using upgrade_fixtures::WebServer;
namespace fs = std::filesystem;

TEST(Version, CompareOrdersReleases) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.2.3", "v1.2.3", 0},
      {"1.2.3", "1.2.3-rc1", 1},
      {"1.2.3-rc1", "1.2.3", -1},
      {"1.2.10", "1.2.9", 1},
      {"1.10.0", "1.9.99", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.2.3-rc2", "1.2.3-rc1", 1},
      {"1.2.3-a", "1.2.3-a", 0},
      {"main-ac93b7c43819", "0.0.0", 0},
      {"0.0.1", "main-ac93b7c43819", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, OnlyThreeNumbersWithOptionalVAndSuffixParse) {
  EXPECT_TRUE(ParseVersion("v0.2.3"));
  EXPECT_EQ(ParseVersion("1.2.3-beta.1")->suffix, "beta.1");
  // These fail at different steps. 1.-2.3 is cut at its dash to "1.", which lacks three parts;
  // V1.2.3 keeps its capital V, since only a lower-case v is dropped; 1.2.x and 1.2.+3 have three
  // parts but fail the digit check.
  for (const char* bad : {"1.2", "1.2.3.4", "main-ac93b7c43819", "h/support-0123456789ab", "", "v",
                          "1.-2.3", "1.2.x", "V1.2.3", "1.2.+3"})
    EXPECT_FALSE(ParseVersion(bad)) << bad;
}

TEST(Index, DecodesAndRejectsABadLatest) {
  auto idx = DecodeIndex(R"({"latest":"1.4.0","versions":[{"version":"1.4.0","date":"2026-01-02",
      "assets":{"linux_amd64":{"url":"http://x/a.tar.gz","sha256":"ab"}}}]})");
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  EXPECT_EQ(idx->Latest, "1.4.0");
  ASSERT_EQ(idx->Versions.size(), 1u);
  EXPECT_EQ(idx->Versions[0].Assets.at("linux_amd64").URL, "http://x/a.tar.gz");

  // Well-formed JSON with a string for latest, so only the version check at the end of DecodeIndex
  // can refuse it.
  auto bad = DecodeIndex(R"({"latest":"nightly","versions":[]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "versions.json: bad latest version \"nightly\"");
  auto broken = DecodeIndex("{\"latest\":");
  ASSERT_FALSE(broken.ok());
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(base::startsWith(broken.error().message(), "versions.json: "))
      << broken.error().message();
}

// Fails on a system or processor that OsName or ArchName does not list, so a port has to extend
// those first.
TEST(Index, PlatformKeyNamesThisBuild) {
  EXPECT_EQ(PlatformKey(), OsName() + "_" + ArchName());
  EXPECT_NE(OsName(), "unknown");
  EXPECT_NE(ArchName(), "unknown");
}

class Download : public ::testing::Test {
 protected:
  // The content marks an untouched target in the failure tests. A failed ASSERT in SetUp keeps the
  // test body from running without that file.
  void SetUp() override {
    target_ = (dir_.path() / "tapline").string();
    ASSERT_TRUE(base::writeFileAtomic(target_, "old program", 0755).ok());
  }

  // What is in the target's folder besides the target.
  std::vector<std::string> leftovers() {
    // A successful Install must leave this empty as well as a failed one, since a temporary file
    // beside the target would show up here.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename() != "tapline") out.push_back(e.path().filename().string());
    return out;
  }
  // The fallback text matches no expected content, so a missing target appears as an ordinary
  // mismatch.
  std::string target() { return base::readFile(target_).value_or("<unreadable>"); }

  // Bounds the transfers of a test, so that one that hangs ends as a failure.
  base::Context ctx_ = base::Context::background().withTimeout(std::chrono::minutes(1));
  WebServer web_;
  testsupport::ScratchDir dir_{"upgrade_test"};
  std::string target_;
};

TEST_F(Download, InstallsFromTarGzSubFolderAndZip) {
  // The rows place the program two folders deep, one folder deep, and at the top as tapline.exe.
  // The first two also hold other files that must not be picked.
  struct Case {
    const char* name;
    bool zip;
    std::vector<upgrade_fixtures::Entry> entries;
    const char* want;
  } cases[] = {
      {"sub.tar.gz",
       false,
       {{"tapline-1.4.0/", "", true},
        {"tapline-1.4.0/README", "read me"},
        {"tapline-1.4.0/bin/tapline", "new program from tar"}},
       "new program from tar"},
      {"rel.zip",
       true,
       {{"LICENSE", "text"}, {"dist/tapline", "new program from zip"}},
       "new program from zip"},
      {"win.zip", true, {{"tapline.exe", "exe program"}}, "exe program"},
  };
  // The target is not reset between rows: each install replaces the program of the row before, and
  // as the contents differ, an install that did nothing would be noticed.
  for (const auto& c : cases) {
    std::string archive = makeArchive(c.entries, c.zip);
    web_.put(c.name, archive);
    // The digest covers the archive's bytes as served, not the program inside.
    auto st = Install(ctx_, web_.url(c.name), sha256Hex(archive), target_);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().error.message();
    EXPECT_EQ(target(), c.want) << c.name;
    // The mask leaves just the read, write and execute bits to compare; the installed program has
    // to be executable.
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755)) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(Download, UpperCaseDigestIsAccepted) {
  std::string archive = makeArchive({{"tapline", "v2"}}, false);
  web_.put("a.tar.gz", archive);
  // Only the letters a to f change, so the install succeeds only if digests are compared without
  // regard to case.
  std::string upper;
  for (char ch : sha256Hex(archive)) upper.push_back(static_cast<char>(std::toupper(ch)));
  ASSERT_TRUE(Install(ctx_, web_.url("a.tar.gz"), upper, target_).ok());
  EXPECT_EQ(target(), "v2");
}

TEST_F(Download, FailuresLeaveTheOldProgramAndNoTemporaryFiles) {
  std::string good = makeArchive({{"tapline", "v2"}}, false);
  // Two near misses: a file whose name merely begins with tapline, and a folder named exactly
  // tapline. Neither may be taken for the program.
  std::string none = makeArchive({{"bin/tapline-helper", "x"}, {"tapline/", "", true}}, false);
  web_.put("good.tar.gz", good);
  web_.put("none.tar.gz", none);
  web_.put("notgz.tar.gz", "this is not an archive");
  // Has the length and characters of a real digest, so the first row gets as far as the
  // comparison, while "abc" is refused for its form. For the missing and huge downloads the
  // transfer fails first, and this value never appears in the message.
  std::string wrong(64, 'a');
  struct Case {
    std::string url, sha, want;
  } cases[] = {
      {web_.url("good.tar.gz"), wrong,
       "checksum mismatch (expected " + wrong + ", got " + sha256Hex(good) + "): not installed"},
      {web_.url("good.tar.gz"), "abc", "versions.json has no sha256 for this download"},
      {web_.url("none.tar.gz"), sha256Hex(none), "no tapline binary in the archive"},
      {web_.url("missing.tar.gz"), wrong, web_.url("missing.tar.gz") + ": HTTP 404"},
      {web_.root() + "/huge", wrong, "download too large"},
  };
  for (const auto& c : cases) {
    auto st = Install(ctx_, c.url, c.sha, target_);
    ASSERT_FALSE(st.ok()) << c.url;
    EXPECT_EQ(st.error().error.message(), c.want);
    // The flag is for missing file rights, and none of these rows is about that.
    EXPECT_FALSE(st.error().permission);
    EXPECT_EQ(target(), "old program") << c.url;
    EXPECT_TRUE(leftovers().empty()) << c.url;
  }
  // The digest matches the served bytes, so the checksum passes and the failure comes from reading
  // the archive.
  auto garbage =
      Install(ctx_, web_.url("notgz.tar.gz"), sha256Hex("this is not an archive"), target_);
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(base::startsWith(garbage.error().error.message(), "archive: "))
      << garbage.error().error.message();
  EXPECT_EQ(target(), "old program");
}

TEST_F(Download, OnlyWebAddressesAreFetched) {
  ASSERT_TRUE(base::writeFileAtomic((dir_.path() / "local.tar.gz").string(), "x", 0644).ok());
  auto st = Install(ctx_, "file://" + (dir_.path() / "local.tar.gz").string(), std::string(64, 'a'),
                    target_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(target(), "old program");
}

TEST_F(Download, TheContextBoundsASlowServer) {
  // The server waits 3 seconds before it answers /stall, so a limit of 300 ms must end the request
  // first. The chunk callback accepts everything and cannot be the cause of the error.
  auto quick = base::Context::background().withTimeout(std::chrono::milliseconds(300));
  auto st = httpGet(quick, web_.root() + "/stall", kMaxIndex,
                    [](std::string_view) { return base::Ok(); });
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(web_.root() + "/stall"), std::string::npos)
      << st.error().message();
}

TEST_F(Download, AnUnwritableFolderIsARightsProblem) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  // Only the folder loses its write permission; the target keeps mode 0755. The expected failure
  // therefore shows that installing needs rights on the folder, not just on the file.
  fs::permissions(dir_.path(), fs::perms(0555));
  std::string archive = makeArchive({{"tapline", "v2"}}, false);
  web_.put("a.tar.gz", archive);
  auto st = Install(ctx_, web_.url("a.tar.gz"), sha256Hex(archive), target_);
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // folder read-only.
  fs::permissions(dir_.path(), fs::perms(0755));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().permission) << st.error().error.message();
  EXPECT_EQ(target(), "old program");
}

TEST_F(Download, FetchReportsTheStatusAndDecodes) {
  web_.put("versions.json", R"({"latest":"v3.0.0","versions":[]})");
  auto idx = Fetch(ctx_, web_.url("versions.json"));
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  // The v stays: DecodeIndex checks that latest parses but keeps the text as published.
  EXPECT_EQ(idx->Latest, "v3.0.0");
  auto missing = Fetch(ctx_, web_.url("nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), web_.url("nope.json") + ": HTTP 404");
  // A list past a megabyte is cut there and cannot decode.
  web_.put("big.json", R"({"latest":"1.0.0","pad":")" + std::string(kMaxIndex, 'x') + "\"}");
  // Read whole, this document would decode: latest is valid, versions may be absent and pad is
  // ignored. Only the cut at kMaxIndex makes it fail.
  auto big = Fetch(ctx_, web_.url("big.json"));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(base::startsWith(big.error().message(), "versions.json: ")) << big.error().message();
}

// Names the library files that downloads and extractions load while it lives.
class LibraryFilesForTest {
 public:
  explicit LibraryFilesForTest(LibraryFiles files) { UseLibraryFiles(std::move(files)); }
  // Goes back to the defaults, not to the names in force before, so an inner object of this type
  // would also end the effect of an outer one.
  ~LibraryFilesForTest() { UseLibraryFiles(DefaultLibraryFiles()); }
};

TEST_F(Download, AMissingLibraryIsNamedAndNothingIsReplaced) {
  std::string archive = makeArchive({{"tapline", "v2"}}, false);
  web_.put("a.tar.gz", archive);
  web_.put("versions.json", R"({"latest":"v3.0.0","versions":[]})");
  const LibraryFiles usual = DefaultLibraryFiles();
  const std::string absent = base::sharedLibraryFile("tapline-absent", "1");
  // A library that loads but is not the one asked for: it lacks the functions.
  const std::string other = base::sharedLibraryFile("m", "6");
  // The last two rows expect the first function each loader binds, so reordering the bind chains
  // in libraries.cpp changes what has to stand here.
  struct Case {
    LibraryFiles files;
    std::vector<std::string> mentions;  // what the error names
  } cases[] = {
      {{absent, usual.archive}, {"libcurl", absent}},
      {{usual.curl, absent}, {"libarchive", absent}},
      {{other, usual.archive}, {"libcurl", "curl_global_init"}},
      {{usual.curl, other}, {"libarchive", "archive_read_new"}},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the defaults are back before the next row names its own
    // files.
    LibraryFilesForTest use(c.files);
    auto st = Install(ctx_, web_.url("a.tar.gz"), sha256Hex(archive), target_);
    ASSERT_FALSE(st.ok()) << c.mentions[1];
    for (const auto& word : c.mentions)
      EXPECT_NE(st.error().error.message().find(word), std::string::npos)
          << st.error().error.message();
    EXPECT_FALSE(st.error().permission);
    EXPECT_EQ(target(), "old program") << c.mentions[1];
    EXPECT_TRUE(leftovers().empty()) << c.mentions[1];
  }
  {
    // The list needs no extraction, so Fetch is tried only with libcurl absent. The enclosing
    // block ends the override before the last install.
    LibraryFilesForTest use({absent, usual.archive});
    auto idx = Fetch(ctx_, web_.url("versions.json"));
    ASSERT_FALSE(idx.ok());
    EXPECT_NE(idx.error().message().find(absent), std::string::npos) << idx.error().message();
  }
  // The usual libraries again: the failed loads left nothing behind.
  auto st = Install(ctx_, web_.url("a.tar.gz"), sha256Hex(archive), target_);
  ASSERT_TRUE(st.ok()) << st.error().error.message();
  EXPECT_EQ(target(), "v2");
}

// The checksum needs libcrypto: without it nothing is downloaded or replaced.
TEST_F(Download, AMissingLibcryptoIsNamedAndNothingIsReplaced) {
  std::string archive = makeArchive({{"tapline", "v2"}}, false);
  web_.put("a.tar.gz", archive);
  const std::string absent = base::sharedLibraryFile("tapline-absent-crypto", "3");
  tapline::libcrypto::useLibrary(absent);
  auto st = Install(ctx_, web_.url("a.tar.gz"), sha256Hex(archive), target_);
  // Called ahead of the first ASSERT, so that a failing check cannot carry the absent library over
  // into later tests.
  tapline::libcrypto::useLibrary("");
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().error.message();
  // The two parts are looked for separately: what could not be done, and which library file was
  // missing.
  for (const std::string& word : {std::string("cannot check the download's SHA-256: "),
                                  std::string("OpenSSL 3's libcrypto (" + absent + ")")})
    EXPECT_NE(msg.find(word), std::string::npos) << msg;
  EXPECT_FALSE(st.error().permission);
  EXPECT_EQ(target(), "old program");
  EXPECT_TRUE(leftovers().empty());
  // The same request now succeeds, so the earlier failure was not remembered.
  auto again = Install(ctx_, web_.url("a.tar.gz"), sha256Hex(archive), target_);
  ASSERT_TRUE(again.ok()) << again.error().error.message();
  EXPECT_EQ(target(), "v2");
}

}  // namespace
