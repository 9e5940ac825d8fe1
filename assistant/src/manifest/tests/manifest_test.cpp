/*
 * Checks the resource loader, the manifest format, the source lock and the test images against
 * what the build really packed. The loader tests work in a temporary folder made for each test,
 * where copies of the packed resources are damaged one way at a time and must then be refused. The
 * format tests stay in memory, writing a manifest, altering its JSON and parsing it again. The
 * packed resources folder must exist before these tests run, and it is only read, never changed.
 */
#include "rudix/manifest/manifest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace rudix::manifest {
namespace {

namespace fs = std::filesystem;
using error::AppError;
using error::ErrorKind;

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, not an
// error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a later load reads it.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Errors are compared with this whole value rather than by kind alone.
const AppError kMismatch = AppError::make(ErrorKind::ChecksumMismatch);

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "resources-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer, and tmpl holds the
    // real name only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // A private copy of what the build packed, free to be damaged.
  fs::path fresh_copy(const std::string& name) {
    fs::path dir = tmp_ / name;
    // The name must be new within the test: copying over an existing folder would fail on the
    // files already there.
    fs::copy(build_resources_folder(), dir, fs::copy_options::recursive);
    return dir;
  }

  // Root of everything a test writes; TearDown removes it with all its copies.
  fs::path tmp_;
};

// Compares the files on disk with the texts compiled into the program, then loads both modes. Mock
// mode must name different files but carry the same versions and targets as the real manifest.
TEST_F(ResourcesTest, BuiltResourcesLoadInBothModesAndMatchTheBuiltInTexts) {
  fs::path res = build_resources_folder();
  EXPECT_EQ(read_text(res / "manifest.json"), builtin_manifest_text(Mode::Real));
  EXPECT_EQ(read_text(res / "mock" / "manifest.json"), builtin_manifest_text(Mode::Mock));

  auto real = load(res, Mode::Real);
  ASSERT_TRUE(real.ok()) << error::to_json_text(real.error());
  EXPECT_EQ(real->folder, res);
  const auto& m = real->manifest;
  EXPECT_FALSE(m.mock);
  // Must be fatal, since the lines below index both entries.
  ASSERT_EQ(m.firmware.size(), 2u);
  EXPECT_EQ(m.firmware[0].target, "iphone");
  EXPECT_EQ(m.firmware[0].path, "firmware/iphone.bin");
  EXPECT_EQ(m.firmware[1].target, "android");
  EXPECT_EQ(m.firmware[1].path, "firmware/android.bin");
  for (const auto& f : m.firmware) {
    EXPECT_EQ(f.size, kFirmwareImageSize);
    EXPECT_EQ(f.offset, 0u);
    EXPECT_EQ(f.upstream_commit.size(), 40u);
  }
  EXPECT_EQ(m.cli.path, "bin/tapline");
  EXPECT_EQ(m.decoder.path, "bin/ffmpeg");
  // The size comes from the file system here, not from the manifest, so the two are compared
  // independently.
  EXPECT_EQ(m.cli.size, fs::file_size(res / "bin" / "tapline"));

  auto mock = load(res, Mode::Mock);
  ASSERT_TRUE(mock.ok()) << error::to_json_text(mock.error());
  EXPECT_EQ(mock->folder, res / "mock");
  EXPECT_TRUE(mock->manifest.mock);
  const char* fixtures[] = {"iphone.fixture", "android.fixture"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(mock->manifest.firmware[i].path, fixtures[i]);
    EXPECT_EQ(mock->manifest.firmware[i].version, m.firmware[i].version);
    EXPECT_EQ(mock->manifest.firmware[i].target, m.firmware[i].target);
  }
  EXPECT_EQ(mock->manifest.cli.path, "cli.fixture");
  EXPECT_EQ(mock->manifest.decoder.path, "decoder.fixture");
  EXPECT_EQ(mock->manifest.cli.version, m.cli.version);
}

// Each case damages its own copy of the resources and expects the same error, whether the manifest
// text, a file's size, its digest or its type is what gives it away.
TEST_F(ResourcesTest, AnyDifferenceFromWhatWasBuiltIsAChecksumMismatch) {
  auto append = [](const fs::path& p, std::string_view extra) {
    std::ofstream(p, std::ios::binary | std::ios::app) << extra;
  };
  // Opening for both input and output without truncation keeps the file's length, so the size
  // check still passes and only the digest can catch the change. Flipping the lowest bit always
  // alters the byte, for example 0xFF to 0xFE.
  auto flip_byte = [](const fs::path& p, std::size_t at) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(at));
    char c = static_cast<char>(f.get());
    // Reading moved the position one byte on, so it has to be set back before writing.
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x01));
  };
  struct Case {
    const char* name;
    Mode mode;
    std::function<void(const fs::path&)> damage;
  };
  // The mode has to match the damaged part: a real load never opens the mock folder, and a mock
  // load reads nothing outside it.
  const Case cases[] = {
      {"trailing space on the manifest", Mode::Real, [&](const fs::path& r) { append(r / "manifest.json", " "); }},
      {"trailing space on the mock manifest", Mode::Mock,
       [&](const fs::path& r) { append(r / "mock" / "manifest.json", " "); }},
      {"manifest re-indented, same values", Mode::Real,
       [](const fs::path& r) {
         // dump() without an indent puts everything on one line, and plain json also sorts the
         // keys. The values survive, so only the exact text comparison can refuse this.
         write_text(r / "manifest.json", nlohmann::json::parse(read_text(r / "manifest.json")).dump() + "\n");
       }},
      {"real manifest copied into mock", Mode::Mock,
       [](const fs::path& r) { fs::copy_file(r / "manifest.json", r / "mock" / "manifest.json",
                                             fs::copy_options::overwrite_existing); }},
      {"mock manifest copied into real", Mode::Real,
       [](const fs::path& r) { fs::copy_file(r / "mock" / "manifest.json", r / "manifest.json",
                                             fs::copy_options::overwrite_existing); }},
      {"manifest missing", Mode::Real, [](const fs::path& r) { fs::remove(r / "manifest.json"); }},
      {"iphone image with one byte changed", Mode::Real,
       [&](const fs::path& r) { flip_byte(r / "firmware" / "iphone.bin", 4096); }},
      {"android image with its last byte changed", Mode::Real,
       [&](const fs::path& r) { flip_byte(r / "firmware" / "android.bin", kFirmwareImageSize - 1); }},
      {"android image with a byte appended", Mode::Real,
       [&](const fs::path& r) { append(r / "firmware" / "android.bin", std::string(1, '\0')); }},
      {"agent cli truncated", Mode::Real,
       [](const fs::path& r) { fs::resize_file(r / "bin" / "tapline", fs::file_size(r / "bin" / "tapline") - 1); }},
      {"decoder missing", Mode::Real, [](const fs::path& r) { fs::remove(r / "bin" / "ffmpeg"); }},
      {"decoder replaced by a folder", Mode::Real,
       [](const fs::path& r) {
         // A folder can be opened for reading, so it is the regular-file check after opening that
         // refuses it.
         fs::remove(r / "bin" / "ffmpeg");
         fs::create_directory(r / "bin" / "ffmpeg");
       }},
      {"decoder replaced by a FIFO", Mode::Real,
       [](const fs::path& r) {
         // Nothing ever writes to this FIFO, so a blocking open would hang the test. The ASSERT
         // inside the lambda leaves only the lambda; the loop below still goes on to load.
         fs::remove(r / "bin" / "ffmpeg");
         ASSERT_EQ(::mkfifo((r / "bin" / "ffmpeg").c_str(), 0600), 0);
       }},
      {"mock decoder fixture missing", Mode::Mock,
       [](const fs::path& r) { fs::remove(r / "mock" / "decoder.fixture"); }},
      {"mock iphone fixture changed", Mode::Mock,
       [&](const fs::path& r) { flip_byte(r / "mock" / "iphone.fixture", 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Gives case0, case1 and so on. Every copy holds two 8 MiB images and stays until TearDown, so
    // each added case costs disk space and time.
    fs::path res = fresh_copy("case" + std::to_string(n++));
    // Loading before the damage shows that the later refusal comes from the damage and not from a
    // faulty copy.
    ASSERT_TRUE(load(res, c.mode).ok()) << c.name << ": the undamaged copy must load";
    c.damage(res);
    auto r = load(res, c.mode);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), kMismatch) << c.name;
  }
}

// Starts from one artifact that verifies, then changes a single field at a time so that each check
// is seen to refuse by itself.
TEST_F(ResourcesTest, ReadVerifiedChecksSizeAndExactLowercaseDigest) {
  fs::path dir = tmp_ / "files";
  fs::create_directories(dir / "sub");
  write_text(dir / "sub" / "a.bin", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")
  Artifact good{"sub/a.bin", "1", 3, digest};
  auto bytes = read_verified(good, dir);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), "abc");

  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Sizes 4 and 2 sit on either side of the true 3 and fail even with the right digest. An empty
  // digest is a mismatch, not a request to skip the check, and "sub" names a folder.
  const Artifact bad[] = {
      {"sub/a.bin", "1", 3, upper},
      {"sub/a.bin", "1", 4, digest},
      {"sub/a.bin", "1", 2, digest},
      {"sub/a.bin", "1", 3, std::string(64, '0')},
      {"sub/a.bin", "1", 3, ""},
      {"sub/missing.bin", "1", 3, digest},
      {"sub", "1", 3, digest},
  };
  for (const auto& a : bad) {
    auto r = read_verified(a, dir);
    ASSERT_FALSE(r.ok()) << a.path << " " << a.size << " " << a.sha256;
    EXPECT_EQ(r.error(), kMismatch);
  }
}

TEST_F(ResourcesTest, ManifestThatDoesNotParseOrClaimsTheWrongModeIsRefused) {
  // Texts that equal the expected one, so only the later checks can refuse them.
  fs::path dir = tmp_ / "res";
  fs::create_directories(dir / "mock");
  const std::string notJson = "{not json\n";
  write_text(dir / "manifest.json", notJson);
  EXPECT_EQ(load_expecting(dir, Mode::Real, notJson).error(), kMismatch);

  // Expected and actual text agree and parse well, but mock is false while Mode::Mock is asked
  // for. That comparison comes before any artifact is read, so the empty paths are never reached.
  ResourceManifest realShaped;  // mock: false, no firmware, empty artifacts
  std::string text = manifest_text(realShaped);
  write_text(dir / "mock" / "manifest.json", text);
  EXPECT_EQ(load_expecting(dir, Mode::Mock, text).error(), kMismatch);
}

// Pins the exact bytes, because a change in spacing or key order would change every packed
// manifest. The short digests and commit are accepted since the format layer checks only types.
TEST(ManifestFormatTest, TextIsTwoSpaceIndentedWithKeysInOrderAndFinalLineFeed) {
  ResourceManifest m;
  m.mock = true;
  Firmware f;
  f.path = "iphone.fixture";
  f.version = "0.2.11";
  f.size = 12;
  f.sha256 = "ab";
  f.target = "iphone";
  f.upstream_commit = "0123";
  m.firmware.push_back(f);
  m.cli = Artifact{"cli.fixture", "main-0123456789ab", 3, "cd"};
  m.decoder = Artifact{"decoder.fixture", "5.1", 4, "ef"};
  // The raw string begins right after its opening parenthesis and ends with a line feed, matching
  // the one manifest_text adds. The offset was never set above, yet its default 0 is still
  // written.
  EXPECT_EQ(manifest_text(m), R"({
  "mock": true,
  "firmware": [
    {
      "path": "iphone.fixture",
      "version": "0.2.11",
      "size": 12,
      "sha256": "ab",
      "target": "iphone",
      "upstreamCommit": "0123",
      "offset": 0
    }
  ],
  "cli": {
    "path": "cli.fixture",
    "version": "main-0123456789ab",
    "size": 3,
    "sha256": "cd"
  },
  "decoder": {
    "path": "decoder.fixture",
    "version": "5.1",
    "size": 4,
    "sha256": "ef"
  }
}
)");
  // The round trip compares all fields, including those a firmware inherits from Artifact.
  auto back = parse_manifest(manifest_text(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), m);
}

TEST(ManifestFormatTest, ParsingIgnoresUnknownKeysAndRefusesMissingOrMistypedOnes) {
  ResourceManifest m;
  // One default entry is enough to give the damages below a firmware[0] to work on.
  m.firmware.push_back(Firmware{});
  auto j = nlohmann::json::parse(manifest_text(m));
  // Unknown keys are tried both at the top level and inside an artifact.
  j["signature"] = "x";
  j["cli"]["notes"] = 1;
  EXPECT_TRUE(parse_manifest(j.dump()).ok());

  // The offset 4294967296 is one more than 32 bits can hold, while -1 and 1.5 are not unsigned
  // integers. The others remove a key or give it the wrong type, such as the string "false" for a
  // boolean.
  std::vector<std::function<void(nlohmann::json&)>> damages = {
      [](nlohmann::json& v) { v.erase("decoder"); },
      [](nlohmann::json& v) { v["mock"] = "false"; },
      [](nlohmann::json& v) { v["firmware"][0].erase("upstreamCommit"); },
      [](nlohmann::json& v) { v["firmware"][0]["offset"] = 4294967296ULL; },
      [](nlohmann::json& v) { v["firmware"][0]["offset"] = -1; },
      [](nlohmann::json& v) { v["cli"]["size"] = 1.5; },
      [](nlohmann::json& v) { v["cli"]["sha256"] = nullptr; },
      [](nlohmann::json& v) { v["firmware"] = nlohmann::json::object(); },
  };
  for (std::size_t i = 0; i < damages.size(); ++i) {
    // Every damage gets a fresh copy of the JSON that just parsed, so one fault cannot hide
    // another. The index printed on failure is the position in the list above.
    auto copy = j;
    damages[i](copy);
    EXPECT_FALSE(parse_manifest(copy.dump()).ok()) << i;
  }
}

// Ties the two embedded texts together: versions and image digests in the source lock must equal
// those in the real manifest, with iPhone first and Android second.
TEST(SourceLockTest, ShippedCliVersionIsTheManifestsAndDigestsMatch) {
  auto version = shipped_cli_version();
  ASSERT_TRUE(version.ok());
  auto manifest = parse_manifest(builtin_manifest_text(Mode::Real));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(version.value(), manifest->cli.version);

  // This parse throws on bad text, but the version check above has already shown that the lock
  // parses. A key missing here reads as null and fails its comparison.
  auto lock = nlohmann::json::parse(source_lock_text());
  EXPECT_EQ(lock["firmwareVersion"], manifest->firmware[0].version);
  EXPECT_EQ(lock["androidFirmwareVersion"], manifest->firmware[1].version);
  EXPECT_EQ(lock["firmwareSha256"]["iphone"], manifest->firmware[0].sha256);
  EXPECT_EQ(lock["firmwareSha256"]["android"], manifest->firmware[1].sha256);
  EXPECT_EQ(lock["commit"].get<std::string>().size(), 40u);
  EXPECT_EQ(lock["cliCommit"].get<std::string>().size(), 40u);
}

TEST(SourceLockTest, AFaultySourceLockIsInternal) {
  EXPECT_EQ(cli_version_from_source_lock(R"({"cliVersion":"main-0123456789ab"})").value(), "main-0123456789ab");
  // The empty text and "{" do not parse, "[]" parses but is not an object, and the rest lack the
  // key or hold a number or null in it.
  for (const char* text : {"", "{", "[]", R"({"commit":"x"})", R"({"cliVersion":7})", R"({"cliVersion":null})"}) {
    auto r = cli_version_from_source_lock(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), AppError::make(ErrorKind::Internal));
  }
}

TEST(TestImageTest, IsFullSizeLabelledAndDeterministic) {
  auto iphone = test_firmware_image("iphone");
  auto android = test_firmware_image("android");
  EXPECT_EQ(iphone.size(), kFirmwareImageSize);
  EXPECT_EQ(android.size(), kFirmwareImageSize);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // line feed shows that the target name ends there.
  EXPECT_EQ(iphone.rfind(std::string(kTestImageLabel) + "iphone\n", 0), 0u);
  EXPECT_EQ(android.rfind(std::string(kTestImageLabel) + "android\n", 0), 0u);
  EXPECT_EQ(iphone, test_firmware_image("iphone"));
  EXPECT_NE(sha256_hex(iphone), sha256_hex(android));
  // A build given no firmware packs exactly these images.
  auto packed = read_text(build_resources_folder() / "firmware" / "iphone.bin");
  // The comparison applies only when the packed file carries the test label; a build that was
  // given firmware has other bytes here.
  if (packed.rfind(kTestImageLabel, 0) == 0) {
    EXPECT_EQ(packed, iphone);
  }
}

// Empty input is valid and has a digest of its own, so a zero-length file can be verified like any
// other.
TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace rudix::manifest
