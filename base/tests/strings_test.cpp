/*
 * Checks the text helpers against fixed examples: durations, quoting, hex, Base64 and UTF-8
 * validation. Formatting and encoding are compared with exact strings, while the parsers and
 * decoders must also give an empty result for malformed input. Inputs holding a null byte are
 * built with an explicit length, as a plain literal would stop at that byte.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Strings, FormatDuration) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0s"},          {10min, "10m0s"},  {1min, "1m0s"},    {90s, "1m30s"},
      {1500ms, "1.5s"},    {230ms, "230ms"},  {2h, "2h0m0s"},    {1234567ns, "1.234567ms"},
  };
  for (auto& [d, want] : cases) EXPECT_EQ(base::formatDuration(d), want);
}

TEST(Strings, ParseDuration) {
  EXPECT_EQ(base::parseDuration("1m"), 1min);
  EXPECT_EQ(base::parseDuration("1m30s"), 90s);
  EXPECT_EQ(base::parseDuration("250ms"), 250ms);
  // Zero needs no unit, while 10 without one is refused.
  EXPECT_EQ(base::parseDuration("0"), 0s);
  EXPECT_FALSE(base::parseDuration("10"));
  EXPECT_FALSE(base::parseDuration("5x"));
  // Signed forms: a negative time-out is a value of its own ("never").
  EXPECT_EQ(base::parseDuration("-1s"), -1s);
  // The sign covers the whole duration: -(60 + 30) is -90 seconds, not -60 + 30.
  EXPECT_EQ(base::parseDuration("-1m30s"), -90s);
  EXPECT_EQ(base::parseDuration("+2s"), 2s);
  EXPECT_EQ(base::parseDuration("-0"), 0s);
  EXPECT_FALSE(base::parseDuration("-"));
  EXPECT_FALSE(base::parseDuration("--1s"));
}

TEST(Strings, QuoteEscapes) {
  EXPECT_EQ(base::quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
  EXPECT_EQ(base::quote("\xE4\xBD\xA0"), "\"\xE4\xBD\xA0\"");  // printable UTF-8 stays
}

TEST(Strings, HexAndBase64RoundTrip) {
  // The space ends the hex escape, which would otherwise swallow the letters a and b as further
  // digits. It is a byte of its own, 20 in the hex text.
  std::string bytes("\x00\xff\x10 ab", 6);
  EXPECT_EQ(base::hexEncode(bytes), "00ff10206162");
  EXPECT_EQ(base::hexDecode("00FF10206162"), bytes);
  EXPECT_FALSE(base::hexDecode("abc"));
  EXPECT_FALSE(base::hexDecode("zz"));
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(base::base64Decode(base::base64Encode(s)), s);
  EXPECT_EQ(base::base64Encode("foob"), "Zm9vYg==");
  // Refused for padding in the middle; the next input is refused because its three characters are
  // not a full group of four.
  EXPECT_FALSE(base::base64Decode("Zm9=Yg=="));
  EXPECT_FALSE(base::base64Decode("Zm9"));
}

// RFC 4648's vectors (every padding case), and bytes with the high bit set.
TEST(Strings, Base64EncodesTheStandardVectors) {
  // In the high-bit row, FF FE FD splits into the six-bit values 63, 63, 59 and 61, which are the
  // characters / / 7 9.
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\xfd", "//79"},
               {std::string("\x00\x80", 2), "AIA="}};
  for (const auto& c : cases) EXPECT_EQ(base::base64Encode(c.in), c.out) << c.out;
}

TEST(Strings, ValidUtf8) {
  // Overlong means more bytes than needed: C0 AF carries the value 2F, a slash, which must be
  // written as one byte.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true},
      {std::string("nul \0 inside", 12), true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last one
      {"\xC3", false},              // cut short
      {"\xE4\xB8", false},          // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
      {"\x80", false},      // a lone continuation byte
      {"\xC3\x28", false},  // the second byte no continuation
  };
  for (const auto& c : cases) EXPECT_EQ(base::validUtf8(c.text), c.valid) << base::quote(c.text);
}
