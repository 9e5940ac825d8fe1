// The memory file in the agent home: every change loads the whole file, computes
// the new list and replaces the file in one rename, so a failed or interrupted
// write leaves the previous file as it was.

#include <cerrno>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "tapline/memory/memory.h"
#include "unicode.h"

namespace tapline::memory {

using base::Error;

std::string FilePath(const std::string& home) {
  return base::joinPath(base::joinPath(home, "memory"), "MEMORY.md");
}

// A missing or blank file gives an empty list. An entry whose date does not read is given the time
// of this load, and the next Save writes that time down.
base::Result<std::vector<Entry>> Load(const std::string& home) {
  std::string path = FilePath(home);
  if (!base::fileExists(path)) return std::vector<Entry>{};
  TRY(std::string text, base::readFile(path));
  auto entries = Parse(text);
  // A file with words in it but no entry we can read is not ours to overwrite.
  if (entries.empty() && !base::trimSpace(text).empty())
    return Error(path + ": no memory entries could be read from it; fix or move the file");
  return entries;
}

base::Status Save(const std::string& home, const std::vector<Entry>& entries) {
  std::string path = FilePath(home);
  // The folder has to exist before the temporary file is written. That file sits beside the real
  // one, so the rename stays within one file system.
  TRY_STATUS(base::makeDirs(base::dirName(path), 0700));
  return base::writeFileVia(path, path + ".tmp", Render(entries), 0600);
}

static base::Result<std::string> newEntryID() {
  unsigned char b[4];
  TRY_STATUS(base::secureRandom(b, sizeof b));
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Checks that need only the arguments come before the file is read, so refused input costs no disk
// access. The entry is returned only once the save has succeeded.
base::Result<Entry> Add(const std::string& home, std::string_view text, std::string_view kind,
                        std::string_view topic) {
  std::string t = base::trimSpace(text);
  // Render writes a text on one line and Parse reads one line back, so a line break inside would
  // cut the entry short. "  Likes\ngreen tea " is kept as "Likes green tea".
  for (char& c : t)
    if (c == '\n') c = ' ';
  if (t.empty()) return Error("nothing to remember");
  if (uni::length(t) > kMaxText) return Error("too long: at most 300 characters");
  if (Sensitive(t)) return Error("not kept: passwords, codes and card or ID numbers never are");
  std::string k = kind.empty() ? "fact" : std::string(kind);
  if (k != "preference" && k != "fact" && k != "app")
    return Error("kind is preference, fact or app");
  TRY(auto entries, Load(home));
  // Letter case is ignored: "LIKES GREEN TEA" is refused when "Likes green tea" is there.
  std::string lowered = uni::lower(t);
  for (const auto& e : entries)
    if (uni::lower(e.text) == lowered) return Error("already remembered (" + e.id + ")");
  TRY(std::string id, newEntryID());
  Entry e{.id = id, .date = std::time(nullptr), .kind = k, .topic = TopicSlug(topic), .text = t};
  entries.push_back(e);
  TRY_STATUS(Save(home, entries));
  return e;
}

// The id must match exactly, case included. Only the first entry with it goes, and without a match
// nothing is written.
base::Result<Entry> Remove(const std::string& home, const std::string& id) {
  TRY(auto entries, Load(home));
  for (size_t i = 0; i < entries.size(); i++) {
    if (entries[i].id != id) continue;
    // Copied before the erase, which moves the following entries down over this place.
    Entry gone = entries[i];
    entries.erase(entries.begin() + static_cast<long>(i));
    TRY_STATUS(Save(home, entries));
    return gone;
  }
  return Error("no memory with id " + id + " (memory list)");
}

namespace {

// Where each id and each lower-cased text occurs in the merged list, so that
// finding the first entry with either is a look-up rather than a scan.
class MergeIndex {
 public:
  // An id or a text can occur at several positions, for instance after a hand edit, hence a set of
  // positions for each.
  void add(const std::string& id, const std::string& lowered, size_t at) {
    ids_[id].insert(at);
    texts_[lowered].insert(at);
  }
  // The erase comes before the insert, so that the position is still there when from and to are
  // equal. The set left behind may be empty, which first() allows for.
  void retext(const std::string& from, const std::string& to, size_t at) {
    texts_[from].erase(at);
    texts_[to].insert(at);
  }
  // The first position holding the id or the text, if any.
  std::optional<size_t> first(const std::string& id, const std::string& lowered) const {
    // The sets are ordered, so begin() is the lowest position of each. With the id at 3 and the
    // text at 1, the answer is 1.
    std::optional<size_t> best;
    for (const auto* where : {find(ids_, id), find(texts_, lowered)})
      if (where && !where->empty() && (!best || *where->begin() < *best)) best = *where->begin();
    return best;
  }

 private:
  using Positions = std::unordered_map<std::string, std::set<size_t>>;
  // Looks up without operator[], which would add an empty set for each unknown key and could not
  // be used from a const method.
  static const std::set<size_t>* find(const Positions& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
  Positions ids_, texts_;
};

// An incoming entry that adding would have refused is not taken in.
bool acceptable(const Entry& e) {
  return !e.text.empty() && uni::length(e.text) <= kMaxText && !Sensitive(e.text);
}

}  // namespace

// Works on copies and touches no file. lowered[i] is always the lower-cased text of r.entries[i],
// so both must grow and change together. Entries already in the memory are not checked by
// acceptable(); only incoming ones are.
MergeResult Merged(const std::vector<Entry>& existing, const std::vector<Entry>& incoming) {
  MergeResult r{existing, 0, 0};
  std::vector<std::string> lowered;
  lowered.reserve(existing.size() + incoming.size());
  MergeIndex index;
  for (size_t i = 0; i < r.entries.size(); i++) {
    lowered.push_back(uni::lower(r.entries[i].text));
    index.add(r.entries[i].id, lowered[i], i);
  }
  for (const auto& in : incoming) {
    if (!acceptable(in)) continue;
    std::string low = uni::lower(in.text);
    // Looked up afresh for each incoming entry, so it can also match one that this same merge
    // added or changed. An equal date is not newer, which makes a repeated import change nothing.
    auto at = index.first(in.id, low);
    if (!at) {
      r.entries.push_back(in);
      lowered.push_back(low);
      index.add(in.id, low, r.entries.size() - 1);
      r.added++;
    } else if (in.date > r.entries[*at].date) {
      // The id is left alone: an entry matched by its words keeps its own id and takes the rest
      // from the incoming one.
      Entry& e = r.entries[*at];
      e.date = in.date;
      e.kind = in.kind;
      e.topic = in.topic;
      e.text = in.text;
      // Must run before lowered[*at] is overwritten, as it needs the old text to find the position
      // to remove.
      index.retext(lowered[*at], low, *at);
      lowered[*at] = low;
      r.updated++;
    }
  }
  return r;
}

// Loading comes first, so a file that Load refuses stops the import before anything is written.
base::Result<Counts> Import(const std::string& home, std::string_view text) {
  TRY(auto existing, Load(home));
  auto m = Merged(existing, Parse(text));
  if (m.added > 0 || m.updated > 0) TRY_STATUS(Save(home, m.entries));
  return Counts{m.added, m.updated};
}

// Words are searched in the lower-cased text. "pin " includes its space so that "spinach" does not
// match.
bool Sensitive(std::string_view text) {
  static const char* const kWords[] = {"password",          "passcode", "密码",   "验证码",
                                       "verification code", "cvv",      "身份证", "银行卡",
                                       "card number",       "pin "};
  std::string low = uni::lower(text);
  for (const char* w : kWords)
    if (low.find(w) != std::string::npos) return true;
  // A number-like run: a digit, at least five digits, spaces or hyphens, a digit.
  size_t i = 0;
  while (i < text.size()) {
    auto numberish = [&](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '-'; };
    if (!numberish(text[i])) {
      i++;
      continue;
    }
    size_t end = i;
    while (end < text.size() && numberish(text[end])) end++;
    // Trims the run to its first and last digit. "10 - 12" leaves seven characters and counts as
    // sensitive; "9 - 12" leaves six and does not. A run without digits leaves a length of zero.
    size_t first = i, last = end;
    while (first < end && !(text[first] >= '0' && text[first] <= '9')) first++;
    while (last > first && !(text[last - 1] >= '0' && text[last - 1] <= '9')) last--;
    if (last - first >= 7) return true;
    i = end;
  }
  return false;
}

// Hyphens stay part of a word, and any other character outside letters, marks and numbers ends
// one. Several separators in a row give no empty word: "  Apple   Maps!! " becomes "apple-maps".
std::string TopicSlug(std::string_view text) {
  std::string low = base::trimSpace(uni::lower(text));
  std::vector<std::string> words;
  std::string cur;
  for (int32_t cp : uni::codepoints(low)) {
    if (cp == '-' || uni::isWordChar(cp)) {
      cur += uni::encode(cp);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  // The last word has no separator after it to push it.
  if (!cur.empty()) words.push_back(std::move(cur));
  return base::join(words, "-");
}

}  // namespace tapline::memory
