/*
 * Checks the exact text of the status envelopes, the repair of bad UTF-8 on output and the nesting
 * limit on input. The depth cases ask checkJsonDepth first and then both parsers, so a limit
 * missing from one of them shows up.
 */
#include "base/json.h"

#include <gtest/gtest.h>

TEST(Json, EnvelopesEscapeHtmlAndSortMapKeys) {
  EXPECT_EQ(base::errorEnvelope("pass --device <id> & retry"),
            R"({"status":"error","error":"pass --device \u003cid\u003e \u0026 retry"})");
  base::Json data = {{"width", 3}, {"format", "png"}, {"filePath", "/a<b"}};
  EXPECT_EQ(base::okEnvelope(data),
            R"({"status":"ok","data":{"filePath":"/a\u003cb","format":"png","width":3}})");
  // Null data drops the data key altogether instead of writing null.
  EXPECT_EQ(base::okEnvelope(nullptr), R"({"status":"ok"})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  // The byte FF never occurs in UTF-8; it comes out as EF BF BD, the replacement character U+FFFD.
  EXPECT_EQ(base::dumpJson(base::Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

static std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

TEST(Json, NestingIsBoundedBeforeParsing) {
  struct Case {
    std::string text;
    bool ok;
  };
  const int max = base::kMaxJsonDepth;
  // An enclosing object counts as one level, so max - 1 arrays inside it just fit and max arrays
  // do not. Two opening braces in a row are also bad syntax, so the depth message there shows that
  // the count comes first.
  const Case cases[] = {
      {nested(max), true},
      {nested(max + 1), false},
      {nested(max + 1, '{', '}'), false},
      {"{\"a\":" + nested(max - 1) + "}", true},
      {"{\"a\":" + nested(max) + "}", false},
      // Brackets inside strings, escaped quotes included, are not nesting.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      // Unbalanced closers never lower the count below zero.
      {std::string(10, ']') + nested(max + 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::checkJsonDepth(c.text).ok(), c.ok) << c.text.substr(0, 80);
    std::string err;
    EXPECT_EQ(base::parseJson(c.text, &err).has_value(), c.ok && c.text[0] != ']');
    EXPECT_EQ(base::parseOrderedJson(c.text).has_value(), c.ok && c.text[0] != ']');
    // The text spells out 128, so it must change together with kMaxJsonDepth.
    if (!c.ok) EXPECT_EQ(err, "JSON nested more than 128 levels deep");
  }
}

TEST(Json, AHundredThousandLevelsAreRefusedNotCopied) {
  std::string deep = "{\"id\":" + nested(100000) + "}";
  std::string err;
  EXPECT_FALSE(base::parseJson(deep, &err));
  EXPECT_EQ(err, "JSON nested more than 128 levels deep");
}
