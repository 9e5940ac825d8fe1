/*
 * Checks the TOML editor on small handwritten documents, where the expected bytes can be spelled
 * out. Most tests insert or replace our entry with toml::edit, read it back with toml::entry, then
 * call toml::edit with nullopt to remove it. Documents without an old entry must come back byte
 * for byte, while those that had one need only lose it and keep their neighbours. The last tests
 * cover input that must be refused and values that need quoting. The tests share constants but no
 * changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "rudix/mcp/toml_edit.h"

namespace rudix::mcp {
namespace {

using error::ErrorKind;

// kTable below spells out the same values as TOML, so a change to one needs the same change in the
// other.
const Json kTomlEntry = Json::parse(
    R"({"command":"/h/.rudix-assistant/bin/tapline","args":["mcp"],
        "env":{"TAPLINE_HOME":"/h/.rudix-assistant/agent","PATH":"/h/.rudix-assistant/bin",
               "TAPLINE_SCREEN":"airplay"}})");

// The exact text expected from the editor. It has no leading blank line and ends with a single
// break, so it can be compared alone or spliced between other tables.
const std::string kTable =
    "[mcp_servers.rudix-assistant]\n"
    "command = \"/h/.rudix-assistant/bin/tapline\"\n"
    "args = [\"mcp\"]\n"
    "\n"
    "[mcp_servers.rudix-assistant.env]\n"
    "TAPLINE_HOME = \"/h/.rudix-assistant/agent\"\n"
    "PATH = \"/h/.rudix-assistant/bin\"\n"
    "TAPLINE_SCREEN = \"airplay\"\n";

// Expects plain \n input; text that already has \r\n would come out as \r\r\n.
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(TomlEdit, EmptyDocumentGetsOnlyOurTables) {
  auto out = toml::edit("", kTomlEntry);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, kTable);
  auto back = toml::edit(*out, std::nullopt);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "");
}

struct Doc {
  const char* name;
  std::string text;
};

class TomlDocs : public ::testing::TestWithParam<Doc> {};

// Insertion keeps the document as a prefix, removal gives it back, and toml++ reads the
// entry from the result.
TEST_P(TomlDocs, InsertThenRemoveGivesBackTheBytes) {
  const std::string& text = GetParam().text;
  auto added = toml::edit(text, kTomlEntry);
  ASSERT_TRUE(added.ok());
  // Existing text must stay untouched at the front, even when it lacks a final line break and the
  // editor has to add one before our table.
  EXPECT_EQ(added->substr(0, text.size()), text);
  auto read = toml::entry(*added);
  ASSERT_TRUE(read.ok());
  // Two separate outcomes: ok() says the document could be read, has_value() says our entry was in
  // it. The double dereference below needs both.
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(same_value(**read, kTomlEntry));
  auto removed = toml::edit(*added, std::nullopt);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, text);
  // Installing the same entry again changes nothing.
  auto again = toml::edit(*added, kTomlEntry);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *added);
}

// None of these documents may contain our entry, or removal could not give back the original. The
// multi-line string does hold our header, but as text, so it must not count. With dotted keys at
// the top, a new [mcp_servers] header would redefine the table, while a sub-table header is still
// valid. Tests are named by index, as doc0 and so on, because the descriptions contain spaces that
// gtest does not accept in names.
INSTANTIATE_TEST_SUITE_P(
    Toml, TomlDocs,
    ::testing::Values(
        Doc{"comments and other tables",
            "# Codex settings\nmodel = \"o3\"  # the default\n\n[mcp_servers.docs]\n"
            "command = \"docs-mcp\"\nargs = [\n  \"--port\", # inline comment\n  \"1\",\n]\n"},
        Doc{"no trailing line break", "model = \"o3\""}, Doc{"trailing blank lines", "a = 1\n\n\n"},
        Doc{"CRLF line ends", crlf("# c\n[profile]\nname = 'x'\n")},
        Doc{"byte-order mark",
            "\xEF\xBB\xBF"
            "a = 1\n"},
        Doc{"multi-line strings with brackets and hashes",
            "s = \"\"\"\n[mcp_servers.rudix-assistant]\n# not a comment\n\"\"\"\n"
            "t = '''[x]'''\n"},
        Doc{"servers as dotted keys at the top", "mcp_servers.other.command = \"o\"\n"},
        Doc{"servers table header", "[mcp_servers]\n\n[mcp_servers.a]\ncommand = \"a\"\n"}),
    [](const auto& info) { return "doc" + std::to_string(info.index); });

// The comment before [other] sits directly after our last key, yet it must survive both
// replacement and removal. Removal does not bring back the old command.
TEST(TomlEdit, ReplacesOurTablesInPlaceKeepingWhatFollows) {
  std::string before =
      "a = 1\n\n[mcp_servers.rudix-assistant]\ncommand = \"old\"\n"
      "# about the next table\n[other]\nb = 2\n";
  auto out = toml::edit(before, kTomlEntry);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "a = 1\n\n" + kTable + "# about the next table\n[other]\nb = 2\n");
  auto removed = toml::edit(*out, std::nullopt);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, "a = 1\n\n# about the next table\n[other]\nb = 2\n");
}

// TOML can spell the same entry with dotted keys, an inline table, quoted headers or an array of
// tables. The check is on parsed values, since the old spelling need not be kept.
TEST(TomlEdit, EntryWrittenAsDottedKeysOrInlineIsReplaced) {
  for (std::string text : {
           std::string("[mcp_servers]\nrudix-assistant.command = \"x\"\nkeep = 1\n"),
           std::string("[mcp_servers]\nrudix-assistant = { command = \"x\" }\n"),
           std::string("[mcp_servers.'rudix-assistant']\ncommand = \"x\"\n[mcp_servers."
                       "\"rudix-assistant\".env]\nA = \"1\"\n"),
           std::string("[[mcp_servers.rudix-assistant]]\ncommand = \"x\"\n"),
       }) {
    SCOPED_TRACE(text);
    auto out = toml::edit(text, kTomlEntry);
    ASSERT_TRUE(out.ok());
    auto read = toml::entry(*out);
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_TRUE(same_value(**read, kTomlEntry));
    auto removed = toml::edit(*out, std::nullopt);
    ASSERT_TRUE(removed.ok());
    auto gone = toml::entry(*removed);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
  }
}

// TOML does not let a later header extend an inline table, so our entry has to go inside the
// braces.
TEST(TomlEdit, InlineServersTableIsEditedInline) {
  std::string text = "mcp_servers = { a = { command = \"a\" } }\n[x]\ny = 1\n";
  auto out = toml::edit(text, kTomlEntry);
  ASSERT_TRUE(out.ok());
  auto read = toml::entry(*out);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_TRUE(same_value(**read, kTomlEntry));
  // The expected tail is 12 characters long: the closing brace and its break, four for the [x]
  // line and six for the last line.
  EXPECT_EQ(out->substr(out->size() - 12), "}\n[x]\ny = 1\n");
  auto back = toml::edit(*out, std::nullopt);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, text);

  // An inline table with no members needs no comma before our entry, and removal has to return to
  // the bare braces.
  std::string empty = "mcp_servers = {}\n";
  auto filled = toml::edit(empty, kTomlEntry);
  ASSERT_TRUE(filled.ok());
  auto emptied = toml::edit(*filled, std::nullopt);
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, empty);
}

TEST(TomlEdit, BadDocumentsAreUnparseable) {
  // Some of these are valid TOML, such as mcp_servers = 3, but have no servers table to put an
  // entry in. They must give the same error as broken syntax.
  for (std::string bad :
       {"a = ", "[x\n", "a = 1\na = 2\n", "mcp_servers = 3\n", "[[mcp_servers]]\nx = 1\n",
        "s = \"unterminated\n", "mcp_servers = [1]\n"}) {
    SCOPED_TRACE(bad);
    for (const auto& value : {std::optional<Json>(kTomlEntry), std::optional<Json>()}) {
      // Removal parses first too: broken text is never passed through as if it were fine.
      auto out = toml::edit(bad, value);
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind, ErrorKind::ConfigUnparseable);
    }
    EXPECT_FALSE(toml::entry(bad).ok());
  }
}

TEST(TomlEdit, EntryThatTomlCannotHoldIsUnparseable) {
  // TOML has no null, so this command cannot be written. The bare string below fails as well,
  // since it has no keys to form a table.
  auto out = toml::edit("", Json::parse(R"({"command":null})"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, ErrorKind::ConfigUnparseable);
  EXPECT_FALSE(toml::edit("", Json("text")).ok());
}

TEST(TomlEdit, KeysAndStringsThatNeedQuotingRoundTrip) {
  // After JSON decoding the command holds a backslash followed by t, which a missing escape would
  // turn into a tab. Unquoted, A.B would become a table A with key B, and the non-ASCII key is not
  // a valid bare key in TOML 1.0.
  Json odd = Json::parse(R"({"command":"C:\\bin\\t \"q\" é\n","args":["a b",1,true,2.5],
                             "env":{"A.B":"x","":"empty key","中":"u"}})");
  auto out = toml::edit("x = 1\n", odd);
  ASSERT_TRUE(out.ok());
  auto read = toml::entry(*out);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_TRUE(same_value(**read, odd)) << (*read)->dump();
}

}  // namespace
}  // namespace rudix::mcp
