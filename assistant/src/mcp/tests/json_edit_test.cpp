/*
 * Checks the editor that installs, replaces or removes the rudix-assistant member under mcpServers
 * in a client's JSON text, together with the readers and helpers around it. edit takes the whole
 * text and either an entry or none, and returns the whole new text or an error that tells the
 * position; entry then reads the member back. Results are compared as exact text because the bytes
 * outside our member have to survive. The tests work on strings in memory and share only
 * constants.
 */
#include <gtest/gtest.h>

#include "rudix/mcp/json_edit.h"

namespace rudix::mcp {
namespace {

using error::ErrorKind;

const Json kEntry = Json::parse(R"({"command":"/h/bin/tapline","args":["mcp"]})");
// Written out by hand rather than dumped from kEntry, so the expected texts also pin the compact
// form and the member order. Change both constants together.
const std::string kEntryText = R"({"command":"/h/bin/tapline","args":["mcp"]})";

// One row of the table: expected is the complete text after the edit, not just the changed part.
struct EditCase {
  const char* name;
  std::string input;
  bool install;  // false: remove
  std::string expected;
};

class EditTable : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTable, GivesExactText) {
  const auto& c = GetParam();
  // Passing no entry asks edit to remove our member.
  auto out = edit(c.input, c.install ? std::optional<Json>(kEntry) : std::nullopt);
  ASSERT_TRUE(out.ok()) << c.name;
  EXPECT_EQ(*out, c.expected) << c.name;
}

// A new member does not imitate the file's style: it starts on a new line with two spaces, even
// where the file indents by four or by a tab. The comma goes directly after the last value, and
// the white space before the closing brace stays where it was. Removal takes one comma along, the
// following one or, for the last member, the preceding one. The tests are called case0, case1 and
// so on because GoogleTest does not accept the spaces and punctuation of the descriptions in a
// test name.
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
  // Some of these are well-formed JSON and still refused: the repeated keys, mcpServers as an
  // array, and the 600 balanced brackets, which nest too deep.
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
                                "{\"a\":[1 2]}",
                                "{\"a\":{\"b\":[}}",
                                "{\"a\" 1}",
                                "{a:1}",
                                "{\"a\":1}}",
                                "{\"a\":-}",
                                "{// c\n}",
                                "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}"}) {
    // Cut to 40 characters because the last text is 1206 characters long.
    SCOPED_TRACE(bad.substr(0, 40));
    auto e = edit(bad, kEntry);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::ConfigUnparseable);
    // rfind with start position 0 can match only at the front, so this is a prefix test.
    EXPECT_EQ(e.error().detail.rfind("line ", 0), 0u) << e.error().detail;
    // Removal validates just as strictly: nothing is ever derived from broken text.
    EXPECT_FALSE(edit(bad, std::nullopt).ok());
  }
}

// What a person needs to fix a file by hand: where the fault is, counted as an editor
// counts (lines and characters from 1), and what it is.
TEST(JsonEdit, MalformedTextTellsLineColumnAndWhat) {
  struct Case {
    std::string text;
    std::string detail;
  };
  // Columns count characters, not bytes: in the case with the two-byte letter, "tru" starts in
  // column 7, where bytes would give 8. A byte-order mark takes no column, so the comma after "{"
  // is in column 2. A bad escape is reported at its backslash, an unclosed string at its opening
  // quote, and a text that breaks off one past its end, as with 13 characters and column 14.
  for (const Case& c : std::vector<Case>{
           {"", "line 1, column 1: expected '{' but the text is empty"},
           {"[]", "line 1, column 1: expected '{'"},
           {"{\n  \"a\": 1,\n}", "line 3, column 1: trailing comma before '}'"},
           {"{\"a\": 1 \"b\": 2}", "line 1, column 9: expected ',' or '}' after a member"},
           {"{\n  \"a\": 1,\n  \"a\": 2\n}", "line 3, column 3: the same key appears twice"},
           {"{\"a\": \"x\n\"}", "line 1, column 9: control character in a string (escape it)"},
           {"{\"\xC3\xA9\": tru}", "line 1, column 7: expected a value"},
           {"{\"a\":\"\\q\"}", "line 1, column 7: unknown escape in a string"},
           {"{\"a\":\"\\u12\"}", "line 1, column 7: \\u escape needs four hex digits"},
           {"{\"a\":\"open}", "line 1, column 6: string without its closing quote"},
           {"{\"a\" 1}", "line 1, column 6: expected ':' after the key"},
           {"{a:1}", "line 1, column 2: expected a member name in double quotes"},
           {"{// c\n}", "line 1, column 2: comments are not allowed in JSON"},
           {"{} x", "line 1, column 4: text after the closing '}'"},
           {"{\"a\":[1 2]}", "line 1, column 9: expected ',' or ']' after an array element"},
           {"{\"a\":[1,]}", "line 1, column 9: trailing comma before ']'"},
           {"{\"a\":01}", "line 1, column 7: unexpected character after a value"},
           {"{\"a\": {\"b\": 1", "line 1, column 14: unexpected end of the file"},
           {"\xEF\xBB\xBF{,}", "line 1, column 2: expected a member name in double quotes"},
           {"{\"mcpServers\": []}", "line 1, column 16: \"mcpServers\" must be an object"},
           {"{\"mcpServers\": {\n  \"x\": 1,\n  \"x\": 2}}",
            "line 3, column 3: the same key appears twice"},
       }) {
    SCOPED_TRACE(c.text);
    auto e = edit(c.text, kEntry);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::ConfigUnparseable);
    EXPECT_EQ(e.error().detail, c.detail);
    // Reading alone has to explain the fault in the same words as editing.
    auto read = entry(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().detail, c.detail);
  }
}

// JSON lets a string hold a surrogate escape on its own, and the clients write such text
// (a long message cut in the middle of an emoji). It is read and copied through untouched.
TEST(JsonEdit, LoneSurrogateEscapesAreAcceptedAndKeptByteForByte) {
  // In turn: a high half alone, a low half alone, a high half followed by an escape that is no low
  // half, uppercase hex digits, halves in keys, and halves inside an existing server.
  for (const std::string& text : std::vector<std::string>{
           "{\"history\": [\"cut \\ud83d\"], \"n\": 1}",
           "{\"a\": \"x\\udc00y\"}",
           "{\"a\": \"\\ud83d\\u0041\"}",
           "{\"a\": \"\\uD83D\"}",
           "{\"\\ud83d\": 1, \"\\ude00\": 2}",
           "{\"mcpServers\": {\"m\\ud800\": {\"command\": \"\\udfff\"}}}",
       }) {
    SCOPED_TRACE(text);
    auto added = edit(text, kEntry);
    ASSERT_TRUE(added.ok()) << added.error().detail;
    // The insertion goes before the last brace, or before the last two when mcpServers exists, so
    // everything ahead of the final two characters must be unchanged either way.
    EXPECT_EQ(added->substr(0, text.size() - 2), text.substr(0, text.size() - 2));
    auto read = entry(*added);
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_TRUE(same_value(**read, kEntry));
    auto removed = edit(*added, std::nullopt);
    ASSERT_TRUE(removed.ok());
    if (text.find("mcpServers") == std::string::npos) {
      // Removal leaves our member's container in place; everything else is as it was.
      EXPECT_EQ(removed->substr(0, text.size() - 1) + "}", text);
    } else {
      // Our member was appended last, so removal also takes the comma and line break that came
      // with it and nothing is left over.
      EXPECT_EQ(*removed, text);
    }
  }
  // Two equal lone surrogates are still the same key twice.
  auto twice = edit("{\"\\ud83d\": 1, \"\\ud83d\": 2}", kEntry);
  ASSERT_FALSE(twice.ok());
  // The position is the opening quote of the second key; the escape counts as the six characters
  // it has in the file.
  EXPECT_EQ(twice.error().detail, "line 1, column 15: the same key appears twice");
}

TEST(JsonEdit, NestedValuesDeeperThanServersAreValidatedNotRewritten) {
  std::string text =
      "{\"projects\": {\"/p\": {\"x\": [1, 2.5e-3, \"\\ud83d\\ude00\", {\"k\": null}]}},\n"
      " \"mcpServers\": {\"keep\": {\"deep\": {\"deeper\": [ ]}}}}";
  auto out = edit(text, kEntry);
  ASSERT_TRUE(out.ok());
  // The text ends in four braces, for deep, keep, mcpServers and the root. The new server goes
  // after the second, which leaves two characters behind it.
  EXPECT_EQ(out->substr(0, text.size() - 2), text.substr(0, text.size() - 2));
  // The fault is far from our member, yet it still stops the edit.
  EXPECT_FALSE(edit("{\"projects\": {\"/p\": {\"x\": [1,]}}}", kEntry).ok());
}

TEST(JsonEdit, FieldsGivesDecodedKeysAndSpans) {
  std::string text = " {\"a\\n\" : 12 ,\"b\":{\"c\":[]} } ";
  auto f = fields(text);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->size(), 2u);
  // After the decoded key come the offset of its opening quote, the start of the value and the
  // position just past it, counted from 0 with the leading space included. Here the quote is at 2
  // and "12" fills 10 and 11, so the end is 12.
  EXPECT_EQ((*f)[0], (Field{"a\n", 2, 10, 12}));
  EXPECT_EQ((*f)[1], (Field{"b", 14, 18, 26}));
}

TEST(JsonEdit, EntryReadsOurMemberWithItsOrder) {
  auto e = entry("{\"mcpServers\":{\"rudix-assistant\":{\"b\":1,\"a\":2}}}");
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e->has_value());
  EXPECT_EQ((*e)->dump(), "{\"b\":1,\"a\":2}");
  // A missing mcpServers is a success without a value, while one of the wrong type, as below, is
  // an error.
  auto none = entry("{\"other\":{}}");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(entry("{\"mcpServers\":5}").ok());
}

TEST(JsonEdit, SameValueIgnoresMemberOrderOnly) {
  EXPECT_TRUE(same_value(Json::parse(R"({"a":1,"b":{"x":[1,2],"y":"z"}})"),
                         Json::parse(R"({"b":{"y":"z","x":[1,2]},"a":1})")));
  // Array order carries meaning, so swapped elements differ. An extra member and a string in place
  // of a number count as differences too.
  EXPECT_FALSE(same_value(Json::parse(R"({"a":[1,2]})"), Json::parse(R"({"a":[2,1]})")));
  EXPECT_FALSE(same_value(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":1})")));
  EXPECT_FALSE(same_value(Json::parse(R"({"a":"1"})"), Json::parse(R"({"a":1})")));
}

TEST(JsonEdit, DigestIsLowercaseSha256) {
  // The journal keeps such digests in its index and compares against them later, so another
  // algorithm or letter case would no longer match records already on disk.
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(JsonEdit, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"));
  // In turn: a sequence cut short, an overlong form, an encoded surrogate, a code point above
  // U+10FFFF, and a byte that UTF-8 does not use. A lone surrogate is accepted only as an escape
  // in JSON, not as raw bytes.
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
}

}  // namespace
}  // namespace rudix::mcp
