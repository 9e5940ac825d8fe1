/*
 * Checks the byte layout of an audio record and the reading of clip files, in which each unit
 * follows a two-byte little-endian length. The reader is driven through a real temporary file,
 * rewritten for each case, and must return the exact units or an error.
 */
#include "audio_clip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"

namespace sim::board {
namespace {

TEST(AudioClip, RecordLayoutIsTheBoards) {
  // 65534 is 0xFFFE, so its low byte FE comes first; 480 is 0x01E0, stored as E0 01 00 00.
  const unsigned char want[] = {
      0xFE, 0xFF,              // sequence 65534, little-endian
      0x81,                    // valid, a new segment starts
      0xE0, 0x01, 0x00, 0x00,  // 480 samples sent before this one
      0x00, 0x00, 0x00, 0x00,  // unused
      'A',  'A',  'C',         // the access unit
  };
  EXPECT_EQ(audioRecord(65534, 0x81, 480, "AAC"),
            std::string(reinterpret_cast<const char*>(want), sizeof want));
  // The header is 2 + 1 + 4 + 4 = 11 bytes.
  EXPECT_EQ(audioRecord(3, 0x82, 0, "").size(), 11u) << "an end mark is the header alone";
}

TEST(AudioClip, ReadsLengthPrefixedUnitsAndRefusesBrokenFiles) {
  // The process ID keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("audio_clip_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "c.clip").string();
  struct Case {
    const char* name;
    // Built with explicit lengths where there are zero bytes, which would otherwise end the string
    // early. The literals are split because "\x00ab" would read as one long hex escape.
    std::string bytes;
    std::vector<std::string> frames;  // empty: refused
  } cases[] = {
      {"two units",
       std::string("\x02\x00"
                   "ab"
                   "\x01\x00"
                   "c",
                   7),
       {"ab", "c"}},
      {"a long unit", std::string("\x00\x01", 2) + std::string(256, 'x'), {std::string(256, 'x')}},
      {"empty file", "", {}},
      {"unit cut short",
       std::string("\x05\x00"
                   "ab",
                   4),
       {}},
      {"zero length", std::string("\x00\x00", 2), {}},
      {"stray byte",
       std::string("\x01\x00"
                   "a"
                   "\x07",
                   4),
       {}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(base::writeFileAtomic(path, c.bytes).ok());
    auto got = readClip(path);
    if (c.frames.empty()) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.frames) << c.name;
    }
  }
  EXPECT_FALSE(readClip((dir / "missing").string()).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim::board
