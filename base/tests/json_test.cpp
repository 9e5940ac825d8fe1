#include "base/json.h"

#include <gtest/gtest.h>

TEST(Json, EnvelopesEscapeHtmlAndSortMapKeys) {
  EXPECT_EQ(base::errorEnvelope("pass --device <id> & retry"),
            R"({"status":"error","error":"pass --device \u003cid\u003e \u0026 retry"})");
  base::Json data = {{"width", 3}, {"format", "png"}, {"filePath", "/a<b"}};
  EXPECT_EQ(base::okEnvelope(data),
            R"({"status":"ok","data":{"filePath":"/a\u003cb","format":"png","width":3}})");
  EXPECT_EQ(base::okEnvelope(nullptr), R"({"status":"ok"})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(base::dumpJson(base::Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}
