// Retrieval by shared character pairs: works the same for English words and for
// Chinese, which has no spaces between words.

#include <algorithm>
#include <cstdint>

#include "tapline/memory/memory.h"
#include "unicode.h"

namespace tapline::memory {

// One pair as a number: two code points of 21 bits each. A lone character pairs
// with a value no code point has.
static constexpr uint64_t kAlone = 0x1FFFFF;

// Gives the distinct pairs of a text in ascending order, or an empty list when only spaces and
// punctuation are in it. "Ab, c" keeps a, b, c and gives the pairs ab and bc.
static std::vector<uint64_t> pairKeys(std::string_view text) {
  std::vector<int32_t> kept;
  for (int32_t cp : uni::codepoints(text)) {
    int32_t low = uni::lower(cp);
    if (!uni::isSpace(low) && !uni::isPunct(low)) kept.push_back(low);
  }
  std::vector<uint64_t> keys;
  if (kept.size() == 1) keys.push_back(static_cast<uint64_t>(kept[0]) << 21 | kAlone);
  for (size_t i = 0; i + 1 < kept.size(); i++)
    keys.push_back(static_cast<uint64_t>(kept[i]) << 21 | static_cast<uint64_t>(kept[i + 1]));
  // std::unique drops only neighbouring repeats, so the sort must come first; shared() relies on
  // the order as well.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::set<std::string> Bigrams(std::string_view text) {
  std::set<std::string> out;
  for (uint64_t k : pairKeys(text)) {
    std::string s = uni::encode(static_cast<int32_t>(k >> 21));
    if ((k & kAlone) != kAlone) s += uni::encode(static_cast<int32_t>(k & kAlone));
    out.insert(std::move(s));
  }
  return out;
}

// Counts common keys by walking both lists once. Both must be sorted and free of repeats, as
// pairKeys returns them.
static size_t shared(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  size_t n = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      i++;
    } else if (b[j] < a[i]) {
      j++;
    } else {
      n++;
      i++;
      j++;
    }
  }
  return n;
}

static std::string dashesToSpaces(std::string s) {
  std::replace(s.begin(), s.end(), '-', ' ');
  return s;
}

// The score is the number of shared pairs over the smaller of the two pair counts, plus bonuses.
// For "open wechat" against an entry "朋友圈在发现页" with topic "wechat", 5 of the query's 9 pairs are
// shared, and naming the topic adds 0.5: about 1.06.
std::vector<Entry> Recall(const std::vector<Entry>& entries, std::string_view query, int limit) {
  static constexpr double kTopicBonus = 0.5;
  static constexpr double kPreferenceBonus = 0.02;
  static constexpr double kThreshold = 0.05;
  auto q = pairKeys(query);
  std::string lowQuery = uni::lower(query);
  struct Scored {
    double score;
    size_t index;
  };
  std::vector<Scored> scored;
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry& e = entries[i];
    auto keys = pairKeys(e.text + " " + e.topic);
    double score = 0;
    if (!q.empty() && !keys.empty())
      score = static_cast<double>(shared(q, keys)) /
              static_cast<double>(std::min(q.size(), keys.size()));
    // An empty topic would be found in any query, so it must not reach the search.
    if (!e.topic.empty() && lowQuery.find(dashesToSpaces(e.topic)) != std::string::npos)
      score += kTopicBonus;
    if (e.kind == "preference") score += kPreferenceBonus;
    // The preference bonus alone, 0.02, stays under the threshold: an unrelated preference is not
    // returned.
    if (score > kThreshold) scored.push_back({score, i});
  }
  // Stable, so entries with equal scores keep their order in the memory.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<Entry> out;
  for (const auto& s : scored) {
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
    out.push_back(entries[s.index]);
  }
  return out;
}

}  // namespace tapline::memory
