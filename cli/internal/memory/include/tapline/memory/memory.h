#pragma once
// The agent's memory: short notes about the user kept in memory/MEMORY.md of the
// agent home, in the same Markdown form as the phone app's memory export so that
// the two can exchange them.

#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tapline::memory {

inline constexpr size_t kMaxText = 300;  // characters, not bytes
// An imported file: as much as the app's intent exchange file may hold.
inline constexpr size_t kMaxFileBytes = 25'000'000;
inline constexpr const char* kTooLarge = "this file is too large";

struct Entry {
  std::string id;        // 8 lower-case hex digits
  std::time_t date = 0;  // whole seconds; shown in local time
  std::string kind;      // "preference", "fact" or "app"
  std::string topic;     // a slug, may be empty
  std::string text;      // one line

  bool operator==(const Entry&) const = default;
};

// {"id","date" (RFC 3339, local offset),"kind","topic" (when set),"text"}.
base::OrderedJson toJson(const Entry& e);
base::OrderedJson toJson(const std::vector<Entry>& entries);

// Reads MEMORY.md text; lines that are not entries are ignored. A header whose
// date does not read takes now.
std::vector<Entry> Parse(std::string_view text, std::time_t now = std::time(nullptr));
std::string Render(const std::vector<Entry>& entries);

// home/memory/MEMORY.md
std::string FilePath(const std::string& home);
// A missing file is an empty memory; any other read failure is an error.
base::Result<std::vector<Entry>> Load(const std::string& home);
// Replaces the file atomically through MEMORY.md.tmp (0600; folder 0700).
base::Status Save(const std::string& home, const std::vector<Entry>& entries);

base::Result<Entry> Add(const std::string& home, std::string_view text, std::string_view kind,
                        std::string_view topic);
base::Result<Entry> Remove(const std::string& home, const std::string& id);

struct Counts {
  int added = 0;
  int updated = 0;
};
// Folds in another MEMORY.md (same id or same words: the newer wins). Entries
// that adding would refuse (sensitive, empty or too long) are left out. Writes
// only when something changed.
base::Result<Counts> Import(const std::string& home, std::string_view text);

struct MergeResult {
  std::vector<Entry> entries;
  int added = 0;
  int updated = 0;
};
MergeResult Merged(const std::vector<Entry>& existing, const std::vector<Entry>& incoming);

// The entries most related to query, best first; limit <= 0 means no limit.
std::vector<Entry> Recall(const std::vector<Entry>& entries, std::string_view query, int limit);
// Pairs of neighbouring characters, lower-cased, spaces and punctuation left out.
std::set<std::string> Bigrams(std::string_view text);

// Passwords, codes, card and ID numbers: never kept.
bool Sensitive(std::string_view text);
// "WeChat Pay" -> "wechat-pay".
std::string TopicSlug(std::string_view text);

}  // namespace tapline::memory
