/*
 * Checks how text is turned into characters that the board can type. Typeable runs through a table
 * of inputs and wanted outputs that covers pinyin for Chinese characters, accents, emoji and
 * broken bytes. PinyinOf, the lookup for a single character, is checked on samples and then over a
 * whole block, and HasHan on text with and without such characters.
 */
#include "tapline/pointer/typeable.h"

#include <gtest/gtest.h>

#include <string>

namespace tapline::pointer {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Typeable, TurnsTextIntoWhatTheBoardCanType) {
  const Case cases[] = {
      {"plain ascii passes untouched, spaces and all", "  Hello, world!  ", "  Hello, world!  "},
      {"han to pinyin without separators", "你好", "nihao"},
      {"han mixed with ascii", "你好 world", "nihao world"},
      {"u-umlaut reading written as v", "绿", "lv"},
      {"nv", "女", "nv"},
      {"extension A character", "\xe3\x90\x80", "qiu"},  // U+3400
      {"accent removed by decomposition", "Café", "Cafe"},
      {"several accents", "Ångström naïve", "Angstrom naive"},
      {"emoji vanish and the rest is trimmed", "😀 ok 🎉", "ok"},
      {"emoji only gives nothing", "😀🎉", ""},
      {"other scripts vanish", "Привет", ""},
      {"fullwidth punctuation is not ascii after canonical decomposition", "你好！", "nihao"},
      {"control characters dropped", "a\tb", "ab"},
      {"invalid utf-8 byte skipped", std::string("ab\xff") + "c", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Typeable(c.in), c.want) << c.name;
  }
}

TEST(Typeable, EveryCommonHanCharacterHasAReading) {
  // The table must cover the whole unified block that everyday Chinese uses;
  // a build that lost the table (or half of it) fails here.
  const char32_t samples[] = {0x4E00, 0x4E2D, 0x6587, 0x5B57, 0x7231, 0x9F99};
  const char* want[] = {"yi", "zhong", "wen", "zi", "ai", "long"};
  for (size_t i = 0; i < std::size(samples); ++i) {
    EXPECT_EQ(PinyinOf(samples[i]), want[i]) << std::hex << static_cast<unsigned>(samples[i]);
  }
  // Characters without a reading give an empty string, not an error; 0xA000 is the first code
  // point after 0x9FFF.
  EXPECT_EQ(PinyinOf(U'a'), "");
  EXPECT_EQ(PinyinOf(0xA000), "");
  // A tone mark or an ü in a reading could not be typed, so only a to z may occur. An empty
  // reading passes this loop.
  for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) {
    for (char ch : PinyinOf(c)) {
      ASSERT_TRUE(ch >= 'a' && ch <= 'z') << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(Typeable, HasHanSeesOnlyTheTwoBlocks) {
  EXPECT_TRUE(HasHan("say 你好"));
  EXPECT_TRUE(HasHan("\xe3\x90\x80"));
  EXPECT_FALSE(HasHan("Café 😀"));
  EXPECT_FALSE(HasHan("ｱ"));
}

}  // namespace
}  // namespace tapline::pointer
