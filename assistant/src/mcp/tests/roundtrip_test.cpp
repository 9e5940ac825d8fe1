// Property tests over generated configuration files (fixed seeds): the editors change only
// our entry, give the bytes back on removal, and produce text the real parsers accept.

#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "rudix/mcp/json_edit.h"
#include "rudix/mcp/toml_edit.h"

namespace rudix::mcp {
namespace {

// Holds command, args and a nested env object, so the TOML tests also exercise a sub-table. Both
// formats are checked against this one value after parsing, so its spacing here does not matter.
const Json kFullEntry = Json::parse(
    R"({"command":"/home/u/.rudix-assistant/bin/tapline","args":["mcp"],
        "env":{"TAPLINE_HOME":"/home/u/.rudix-assistant/agent","PATH":"/home/u/.rudix-assistant/bin",
               "TAPLINE_SCREEN":"airplay","TAPLINE_DEVICE":"a1b2c3d4e5f6"}})");

// Builds random but valid JSON and TOML text from one random stream. The order of calls decides
// the output: an extra pick anywhere changes what follows it for that seed. The distribution's
// algorithm is left to the standard library, so a seed can give different files on another
// platform.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1. Callers with a possibly empty range add one first,
  // as json_object does with members.size() + 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  // Call this before building any text. Pieces already made keep the line break they were built
  // with, and a later call would mix the two styles in one file.
  void set_crlf(bool crlf) { nl_ = crlf ? "\r\n" : "\n"; }
  const std::string& nl() const { return nl_; }

  // Gives whitespace that JSON permits between tokens. Line breaks in the table are swapped for
  // nl_, so "\n  " becomes "\r\n  " in a CRLF file.
  std::string ws() {
    static const char* kWs[] = {"", " ", "  ", "\t", "\n", "\n  ", "\n    ", " \n\t"};
    std::string w = kWs[pick(8)];
    std::string out;
    for (char c : w) out += c == '\n' ? nl_ : std::string(1, c);
    return out;
  }

  // A JSON string literal with escapes and non-ASCII text; `unique` keeps keys apart.
  std::string json_string(int unique) {
    static const char* kParts[] = {"a",        "key",          "\\u00e9",        "\\n", "\\\"",
                                   "\xC3\xA9", "\xE4\xB8\xAD", "\\ud83d\\ude00", "\\/", " "};
    std::string s = "\"";
    int n = pick(4);
    for (int i = 0; i < n; ++i) s += kParts[pick(10)];
    // No part contains an underscore, so the suffix alone separates keys: 7 and 8 end in _7 and _8
    // whatever comes before. A negative number means a plain value, where repeats do no harm.
    if (unique >= 0) s += "_" + std::to_string(unique);
    return s + "\"";
  }

  std::string json_value(int depth) {
    // Kinds 5 and 6 are the array and the object. Past depth 3 they cannot be picked, which ends
    // the recursion.
    int kind = depth > 3 ? pick(5) : pick(7);
    switch (kind) {
      case 0:
        return json_string(-1);
      case 1: {
        // Kept as text so that spellings such as -0.25E-3 reach the file. An editor that parsed
        // and re-dumped the document could change them, and the byte checks would show it.
        static const char* kNums[] = {"0", "-1", "12.5", "1e10", "-0.25E-3", "123456789012"};
        return kNums[pick(6)];
      }
      case 2:
        return pick(2) ? "true" : "false";
      case 3:
        return "null";
      case 4:
        return "\"plain\"";
      case 5: {
        std::string out = "[" + ws();
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ws() + "," + ws();
          out += json_value(depth + 1);
        }
        return out + ws() + "]";
      }
      default:
        return json_object(depth + 1, pick(5), {});
    }
  }

  // An object with `n` generated members plus the given member texts at random places.
  std::string json_object(int depth, int n, std::vector<std::string> extra) {
    std::vector<std::string> members;
    for (int i = 0; i < n; ++i)
      members.push_back(json_string(counter_++) + ws() + ":" + ws() + json_value(depth));
    // The + 1 includes the end position: with two members, an extra can land at 0, 1 or 2. That
    // covers our entry being first, in the middle and last, where the commas around it differ.
    for (auto& e : extra) members.insert(members.begin() + pick(members.size() + 1), e);
    std::string out = "{" + ws();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ws() + "," + ws();
      out += members[i];
    }
    return out + ws() + "}";
  }

  // A whole configuration file. `servers`: 0 none, 1 with other servers, 2 with an old
  // entry of ours among other servers.
  std::string json_file(int servers) {
    set_crlf(chance(30));
    std::vector<std::string> extra;
    if (servers > 0) {
      std::vector<std::string> inner;
      // The old entry can be any kind of value, such as null or a string, so replacing it must not
      // rely on finding an object.
      if (servers == 2) inner.push_back("\"rudix-assistant\"" + ws() + ":" + ws() + json_value(2));
      // At least one other server is generated, so taking our entry out does not leave this object
      // empty.
      extra.push_back("\"mcpServers\"" + ws() + ":" + ws() + json_object(2, 1 + pick(3), inner));
    }
    std::string text = ws() + json_object(0, pick(6), extra) + ws();
    if (chance(10)) text = "\xEF\xBB\xBF" + text;
    return text;
  }

  // Covers basic quoted, literal, escaped and bare keys. The counter keeps them distinct, because
  // a repeated key in one table is invalid TOML.
  std::string toml_key() {
    std::string n = std::to_string(counter_++);
    switch (pick(5)) {
      case 0:
        return "\"quoted key " + n + "\"";
      case 1:
        return "'lit" + n + "'";
      case 2:
        return "\"\\u00e9t\\u00e9" + n + "\"";
      case 3:
        return "a-b_" + n;
      default:
        return "name" + n;
    }
  }

  std::string toml_value(int depth) {
    // Arrays and inline tables are kinds 6 and 7, so from depth 2 on, where the pick stops at 5,
    // nesting ends.
    switch (depth > 1 ? pick(6) : pick(9)) {
      case 0:
        return "\"text \\\" \\u00e9 \xE4\xB8\xAD # not a comment\"";
      case 1:
        return "'C:\\literal [x]'";
      case 2:
        return std::to_string(pick(100000) - 500);
      case 3:
        return pick(2) ? "true" : "3.25e2";
      case 4:
        return "1979-05-27T07:32:00Z";
      case 5:
        // The string body looks like an assignment and a comment. An editor that scans line by
        // line without tracking strings would misread it.
        return "\"\"\"" + nl_ + "multi [a] = 1" + nl_ + "# line\"\"\"";
      case 6: {
        std::string out = "[";
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
          out += (chance(50) ? nl_ + "  " : std::string(" ")) + toml_value(depth + 1) + ",";
          // The comment must end with a line break, or it would swallow the next item or the
          // closing bracket. It follows the comma, which TOML also accepts after the last item.
          if (chance(30)) out += " # item" + nl_;
        }
        return out + nl_ + "]";
      }
      case 7:
        return "{ k" + std::to_string(counter_++) + " = " + toml_value(depth + 1) + " }";
      default:
        return "'''" + nl_ + "raw '' text" + nl_ + "'''";
    }
  }

  std::string toml_lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (chance(20)) out += "# comment " + std::to_string(i) + nl_;
      if (chance(15)) out += nl_;
      out += std::string(pick(2) ? "" : "  ") + toml_key() + (pick(2) ? " = " : "=") +
             toml_value(0) + (chance(25) ? "  # trailing" : "") + nl_;
    }
    return out;
  }

  // `servers`: 0 none, 1 other servers as tables, 2 plus an old entry of ours.
  std::string toml_file(int servers) {
    set_crlf(chance(30));
    // Top-level keys have to precede the first header, since a key written after a header belongs
    // to that table.
    std::string out = toml_lines(pick(4));
    std::vector<std::string> tables;
    int n = pick(4);
    for (int i = 0; i < n; ++i) {
      std::string t = "t" + std::to_string(counter_++);
      tables.push_back("[" + t + "]" + nl_ + toml_lines(pick(3)));
      if (chance(40)) tables.push_back("[" + t + ".sub]" + nl_ + toml_lines(1 + pick(2)));
      if (chance(20))
        tables.push_back("[[list" + std::to_string(counter_++) + "]]" + nl_ + toml_lines(1));
    }
    if (servers > 0) {
      tables.push_back("[mcp_servers.other" + std::to_string(counter_++) + "]" + nl_ +
                       "command = \"x\"" + nl_);
    }
    if (servers == 2) {
      // The old entry spans two headers, so replacing or removing it has to deal with the env
      // table as well as the main one.
      tables.push_back("[mcp_servers.rudix-assistant]" + nl_ + "command = \"old\"" + nl_ +
                       "args = []" + nl_ + "[mcp_servers.rudix-assistant.env]" + nl_ +
                       "OLD = \"1\"" + nl_);
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
      out += tables[i];
      if (chance(50)) out += nl_;
      if (chance(20)) out += "# between tables" + nl_;
    }
    // Strips the whole run of trailing breaks, so "a = 1\r\n\r\n" becomes "a = 1". Inserting a
    // table then needs a line break first, and removal has to take it away again.
    if (chance(20) && !out.empty()) {
      // No line break at the end of the file.
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::string nl_ = "\n";
  // Not reset between files, so keys stay distinct even when one generator makes several
  // documents.
  int counter_ = 0;
};

// Lengths of the longest common prefix and suffix of a and b (not overlapping in either).
std::pair<std::size_t, std::size_t> common_ends(std::string_view a, std::string_view b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  // The suffix stops where the prefix ended, so p + s cannot exceed either length. The sum equals
  // a.size() exactly when b is a with one run inserted: "xy" and "xAy" give 1 + 1 = 2, while "xy"
  // and "xAz" give 1 + 0.
  std::size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  return {p, s};
}

// Works on its own copy, so the caller's document keeps our entry. A servers object left empty is
// dropped too, which lets a file that gained the object compare equal to one that had none.
Json without_ours(Json doc, const char* serversKey) {
  if (doc.contains(serversKey) && doc[serversKey].is_object()) {
    doc[serversKey].erase("rudix-assistant");
    if (doc[serversKey].empty()) doc.erase(serversKey);
  }
  return doc;
}

// The seed modulo 3 picks the servers mode, so 300 seeds give 100 files for each.
constexpr unsigned kCases = 300;

TEST(JsonRoundTrip, ApplyChangesOnlyOurEntryAndRemoveGivesTheBytesBack) {
  for (unsigned seed = 1; seed <= kCases; ++seed) {
    Gen g(seed);
    int servers = static_cast<int>(seed % 3);
    std::string text = g.json_file(servers);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
    Json before = Json::parse(text);  // the generator makes valid JSON

    auto oldSpan = entry(text);
    ASSERT_TRUE(oldSpan.ok());
    auto applied = edit(text, kFullEntry);
    ASSERT_TRUE(applied.ok());

    // Parsed: our entry is there, everything else reads as before.
    Json after = Json::parse(*applied);
    ASSERT_TRUE(after["mcpServers"]["rudix-assistant"] == kFullEntry);
    EXPECT_EQ(without_ours(after, "mcpServers"), without_ours(before, "mcpServers"));

    // Bytes: the change is one contiguous region.
    auto [p, s] = common_ends(text, *applied);
    if (servers == 2) {
      // Only the old value's characters changed: the region lies inside it.
      Span servSpan = **object(text);
      // The member offsets count from the start of the servers object, so servSpan.begin is added
      // to compare them with p and s. With the object at 20 and the value at 25 within it, the
      // change may not start before byte 45. It may start later, because old and new values can
      // share leading characters.
      auto members =
          fields(std::string_view(text).substr(servSpan.begin, servSpan.end - servSpan.begin));
      for (const auto& f : *members) {
        if (f.key != "rudix-assistant") continue;
        EXPECT_GE(p, servSpan.begin + f.value);
        EXPECT_LE(text.size() - s, servSpan.begin + f.end);
      }
    } else {
      EXPECT_EQ(p + s, text.size()) << "apply must only insert";
    }

    auto again = edit(*applied, kFullEntry);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *applied);

    // In mode 2 the old value has been overwritten, so this edit cannot bring it back. Files with
    // no servers object are checked for exact restoration in the registry test below.
    if (servers == 1) {
      auto removed = edit(*applied, std::nullopt);
      ASSERT_TRUE(removed.ok());
      EXPECT_EQ(*removed, text);
    }
  }
}

TEST(TomlRoundTrip, ApplyChangesOnlyOurEntryAndRemoveGivesTheBytesBack) {
  for (unsigned seed = 1; seed <= kCases; ++seed) {
    Gen g(seed);
    int servers = static_cast<int>(seed % 3);
    std::string text = g.toml_file(servers);
    SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + text);
    auto before = toml::to_json(text);
    ASSERT_TRUE(before.ok()) << "generator made invalid TOML";

    auto applied = toml::edit(text, kFullEntry);
    ASSERT_TRUE(applied.ok());
    auto after = toml::to_json(*applied);
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(same_value((*after)["mcp_servers"]["rudix-assistant"], kFullEntry));
    EXPECT_TRUE(
        same_value(without_ours(*after, "mcp_servers"), without_ours(*before, "mcp_servers")));

    auto again = toml::edit(*applied, kFullEntry);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *applied);

    auto removed = toml::edit(*applied, std::nullopt);
    ASSERT_TRUE(removed.ok());
    auto removedJson = toml::to_json(*removed);
    ASSERT_TRUE(removedJson.ok());
    // The contains check comes first because operator[] on a missing key would add a null member.
    EXPECT_FALSE((*removedJson).contains("mcp_servers") &&
                 (*removedJson)["mcp_servers"].contains("rudix-assistant"));
    if (servers != 2) {
      auto [p, s] = common_ends(text, *applied);
      EXPECT_EQ(p + s, text.size()) << "apply must only insert";
      EXPECT_EQ(*removed, text);
    }
  }
}

// Through the whole flow (journal, guarded writes), apply then remove leaves every file
// byte-identical, whatever it looked like.
TEST(RegistryRoundTrip, ApplyThenRemoveRestoresEveryFileExactly) {
  constexpr unsigned kFlowCases = 20;
  for (unsigned seed = 1; seed <= kFlowCases; ++seed) {
    testing::TempHome home;
    Mcp mcp = home.registry();
    // The multiplier moves the seeds past 300, so these files come from other seeds than the tests
    // above.
    Gen g(seed * 7919);
    std::string json = g.json_file(static_cast<int>(seed % 3));
    std::string tomlText = g.toml_file(static_cast<int>(seed % 3));
    home.write(".cursor/mcp.json", json);
    home.write(".codex/config.toml", tomlText);
    // Shifting the mode by one mixes cases within a home: seed 1 gives the other two files mode 1
    // and this one mode 2.
    home.write(".claude.json", g.json_file(static_cast<int>((seed + 1) % 3)));
    std::string claudeBefore = *home.read(".claude.json");
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<ClientId> ids = {ClientId::ClaudeCode, ClientId::Codex, ClientId::Cursor};
    for (const auto& row : preview(mcp, ids)) ASSERT_FALSE(row.error) << row.path;
    auto applied = rudix::mcp::apply(mcp, ids);
    ASSERT_TRUE(applied.ok());
    for (const auto& r : *applied) ASSERT_TRUE(r.ok) << client_key(r.clientId);
    for (const auto& row : preview_restore(mcp, ids)) ASSERT_FALSE(row.error) << row.path;
    auto removed = rudix::mcp::remove(mcp, std::nullopt);
    ASSERT_TRUE(removed.ok());
    for (const auto& r : *removed) ASSERT_TRUE(r.ok) << client_key(r.clientId);

    // Equality is required in mode 2 as well. The applied text no longer holds the old entry, so
    // the flow must restore it from what it kept before writing.
    EXPECT_EQ(home.read(".cursor/mcp.json"), json);
    EXPECT_EQ(home.read(".codex/config.toml"), tomlText);
    EXPECT_EQ(home.read(".claude.json"), claudeBefore);
  }
}

}  // namespace
}  // namespace rudix::mcp
