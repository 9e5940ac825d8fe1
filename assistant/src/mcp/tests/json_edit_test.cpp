#include <gtest/gtest.h>

#include "rudix/mcp/json_edit.h"

namespace rudix::mcp {
namespace {

using error::ErrorKind;

const Json kEntry = Json::parse(R"({"command":"/h/bin/tapline","args":["mcp"]})");
const std::string kEntryText = R"({"command":"/h/bin/tapline","args":["mcp"]})";

struct EditCase {
  const char* name;
  std::string input;
  bool install;  // false: remove
  std::string expected;
};

class EditTable : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTable, GivesExactText) {
  const auto& c = GetParam();
  auto out = edit(c.input, c.install ? std::optional<Json>(kEntry) : std::nullopt);
  ASSERT_TRUE(out.ok()) << c.name;
  EXPECT_EQ(*out, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Json, EditTable,
    ::testing::Values(
        EditCase{"empty object gains the member on a new line before the brace", "{}", true,
                 "{\n  \"mcpServers\": {\"rudix-assistant\":" + kEntryText + "}}"},
        EditCase{"two members: new member after the last value, brace keeps its line",
                 "{\n    \"a\": 1,\n    \"b\": [true]\n}\n", true,
                 "{\n    \"a\": 1,\n    \"b\": [true],\n  \"mcpServers\": {\"rudix-assistant\":" +
                     kEntryText + "}\n}\n"},
        EditCase{"existing entry: only its value characters change",
                 "{ \"mcpServers\" : { \"x\" : 1 ,  \"rudix-assistant\" :  [ 1 ] , \"y\":2 } }",
                 true,
                 "{ \"mcpServers\" : { \"x\" : 1 ,  \"rudix-assistant\" :  " + kEntryText +
                     " , \"y\":2 } }"},
        EditCase{"empty servers object", "{\"mcpServers\":{}}", true,
                 "{\"mcpServers\":{\n  \"rudix-assistant\": " + kEntryText + "}}"},
        EditCase{
            "servers without our entry: appended after the last server",
            "{\"mcpServers\": {\n\t\"other\": {}\n}}", true,
            "{\"mcpServers\": {\n\t\"other\": {},\n  \"rudix-assistant\": " + kEntryText + "\n}}"},
        EditCase{"removing the only member leaves white space in the object",
                 "{\"mcpServers\": {\n  \"rudix-assistant\": {\"a\": 1}\n}}", false,
                 "{\"mcpServers\": {\n  \n}}"},
        EditCase{"removing a member that is not last takes its comma and the space after",
                 "{\"mcpServers\": {\"rudix-assistant\": 1,\n  \"b\": 2}}", false,
                 "{\"mcpServers\": {\"b\": 2}}"},
        EditCase{"removing the last of several takes the comma before it",
                 "{\"mcpServers\": {\"a\": 1,\r\n  \"rudix-assistant\": 2\r\n}}", false,
                 "{\"mcpServers\": {\"a\": 1\r\n}}"},
        EditCase{"removal without mcpServers returns the text unchanged", "{ \"a\" : \"\\u00e9\" }",
                 false, "{ \"a\" : \"\\u00e9\" }"},
        EditCase{"removal without our member returns the text unchanged",
                 "{\"mcpServers\":{\"z\":null}}", false, "{\"mcpServers\":{\"z\":null}}"},
        EditCase{
            "a byte-order mark stays in front", "\xEF\xBB\xBF{\"a\":1}", true,
            "\xEF\xBB\xBF{\"a\":1,\n  \"mcpServers\": {\"rudix-assistant\":" + kEntryText + "}}"},
        EditCase{"escaped keys are matched by their decoded text",
                 "{\"mcp\\u0053ervers\":{\"rudix\\u002dassistant\":0}}", true,
                 "{\"mcp\\u0053ervers\":{\"rudix\\u002dassistant\":" + kEntryText + "}}"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(JsonEdit, MalformedTextIsUnparseable) {
  for (const std::string& bad :
       std::vector<std::string>{"",
                                "   ",
                                "{broken",
                                "[]",
                                "{\"a\":1,}",
                                "{\"a\":1} x",
                                "{\"a\":1,\"a\":2}",
                                "{\"mcpServers\":{\"x\":1,}}",
                                "{\"mcpServers\":{\"x\":1,\"x\":2}}",
                                "{\"mcpServers\":[]}",
                                "{\"a\":01}",
                                "{\"a\":tru}",
                                "{\"a\":truex}",
                                "{\"a\":1.}",
                                "{\"a\":\"\\x\"}",
                                "{\"a\":\"\x01\"}",
                                "{\"a\":\"\\ud800\"}",
                                "{\"a\":[1 2]}",
                                "{\"a\":{\"b\":[}}",
                                "{\"a\" 1}",
                                "{a:1}",
                                "{\"a\":1}}",
                                "{\"a\":-}",
                                "{// c\n}",
                                "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}"}) {
    SCOPED_TRACE(bad.substr(0, 40));
    auto e = edit(bad, kEntry);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::ConfigUnparseable);
    EXPECT_TRUE(e.error().detail.empty());
    // Removal validates just as strictly: nothing is ever derived from broken text.
    EXPECT_FALSE(edit(bad, std::nullopt).ok());
  }
}

TEST(JsonEdit, NestedValuesDeeperThanServersAreValidatedNotRewritten) {
  std::string text =
      "{\"projects\": {\"/p\": {\"x\": [1, 2.5e-3, \"\\ud83d\\ude00\", {\"k\": null}]}},\n"
      " \"mcpServers\": {\"keep\": {\"deep\": {\"deeper\": [ ]}}}}";
  auto out = edit(text, kEntry);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->substr(0, text.size() - 2), text.substr(0, text.size() - 2));
  EXPECT_FALSE(edit("{\"projects\": {\"/p\": {\"x\": [1,]}}}", kEntry).ok());
}

TEST(JsonEdit, FieldsGivesDecodedKeysAndSpans) {
  std::string text = " {\"a\\n\" : 12 ,\"b\":{\"c\":[]} } ";
  auto f = fields(text);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0], (Field{"a\n", 2, 10, 12}));
  EXPECT_EQ((*f)[1], (Field{"b", 14, 18, 26}));
}

TEST(JsonEdit, EntryReadsOurMemberWithItsOrder) {
  auto e = entry("{\"mcpServers\":{\"rudix-assistant\":{\"b\":1,\"a\":2}}}");
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e->has_value());
  EXPECT_EQ((*e)->dump(), "{\"b\":1,\"a\":2}");
  auto none = entry("{\"other\":{}}");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(entry("{\"mcpServers\":5}").ok());
}

TEST(JsonEdit, SameValueIgnoresMemberOrderOnly) {
  EXPECT_TRUE(same_value(Json::parse(R"({"a":1,"b":{"x":[1,2],"y":"z"}})"),
                         Json::parse(R"({"b":{"y":"z","x":[1,2]},"a":1})")));
  EXPECT_FALSE(same_value(Json::parse(R"({"a":[1,2]})"), Json::parse(R"({"a":[2,1]})")));
  EXPECT_FALSE(same_value(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":1})")));
  EXPECT_FALSE(same_value(Json::parse(R"({"a":"1"})"), Json::parse(R"({"a":1})")));
}

TEST(JsonEdit, DigestIsLowercaseSha256) {
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(JsonEdit, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"));
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
}

}  // namespace
}  // namespace rudix::mcp
