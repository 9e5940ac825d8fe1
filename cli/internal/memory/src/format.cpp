// MEMORY.md as the phone app writes it: per entry a header comment with the local
// date and the id, then "#kind [[topic]] text"; entries one empty line apart.

#include <cstdio>
#include <optional>

#include "base/strings.h"
#include "tapline/memory/memory.h"

namespace tapline::memory {

static bool knownKind(std::string_view k) {
  return k == "preference" || k == "fact" || k == "app";
}

// The header's local date with a four-digit year: the C library writes years
// before 1000 with fewer digits, which would not read back.
static std::string headerDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];  // room for any int in every field, so that no compiler sees a cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

static std::string rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[40];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return std::string(buf) + zone;
}

base::OrderedJson toJson(const Entry& e) {
  base::OrderedJson j;
  j["id"] = e.id;
  j["date"] = rfc3339(e.date);
  j["kind"] = e.kind;
  if (!e.topic.empty()) j["topic"] = e.topic;
  j["text"] = e.text;
  return j;
}

base::OrderedJson toJson(const std::vector<Entry>& entries) {
  auto arr = base::OrderedJson::array();
  for (const auto& e : entries) arr.push_back(toJson(e));
  return arr;
}

static bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "YYYY-MM-DD hh:mm:ss" in local time, every field in range; nothing otherwise.
static std::optional<std::time_t> readLocalDate(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (!digits(s, 0, 4, &y) || !digits(s, 5, 2, &mo) || !digits(s, 8, 2, &d) ||
      !digits(s, 11, 2, &h) || !digits(s, 14, 2, &mi) || !digits(s, 17, 2, &sec))
    return std::nullopt;
  static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return t;
}

static bool idChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

// Matches "<!-- (.+) \[([0-9a-z]+)\] -->" anywhere in the line, leftmost start and
// the longest first group, as a backtracking matcher would. Only the first "<!-- "
// needs trying: any later start matching means the first one matches too. Runs of
// id characters are disjoint, so the whole scan is linear in the line.
static bool matchHeader(std::string_view line, std::string* date, std::string* id) {
  static constexpr std::string_view kOpen = "<!-- ";
  static constexpr std::string_view kClose = "] -->";
  if (size_t s = line.find(kOpen); s != std::string_view::npos) {
    size_t groupStart = s + kOpen.size();
    // The id's closing "] -->" must come after at least one id character.
    for (size_t p = line.size(); p-- > groupStart + 1;) {
      if (line[p] != ' ' || p + 1 >= line.size() || line[p + 1] != '[') continue;
      size_t q = p + 2;
      while (q < line.size() && idChar(line[q])) q++;
      if (q == p + 2 || line.substr(q, kClose.size()) != kClose) continue;
      *date = std::string(line.substr(groupStart, p - groupStart));
      *id = std::string(line.substr(p + 2, q - p - 2));
      return true;
    }
  }
  return false;
}

static bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::vector<Entry> Parse(std::string_view text, std::time_t now) {
  std::vector<Entry> out;
  std::optional<Entry> pending;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw =
        text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // CR LF endings: the CR is trimmed with the rest of the white space.
    std::string line = base::trimSpace(raw);
    if (base::startsWith(line, "<!--")) {
      std::string date, id;
      if (matchHeader(line, &date, &id)) {
        Entry e;
        e.id = id;
        e.date = readLocalDate(base::trimSpace(date)).value_or(now);
        pending = e;
      }
      continue;
    }
    if (line.empty() || line[0] != '#' || !pending) continue;
    std::string_view rest = std::string_view(line).substr(1);
    size_t ws = 0;
    while (ws < rest.size() && !asciiSpace(rest[ws])) ws++;
    std::string kind(rest.substr(0, ws));
    std::string_view body = trimLeft(rest.substr(ws));
    if (base::startsWith(body, "[[")) {
      size_t close = body.find("]]", 2);
      if (close != std::string_view::npos) {
        pending->topic = std::string(body.substr(2, close - 2));
        body = trimLeft(body.substr(close + 2));
      }
    }
    pending->kind = knownKind(kind) ? kind : "fact";
    pending->text = std::string(body);
    out.push_back(std::move(*pending));
    pending.reset();
  }
  return out;
}

std::string Render(const std::vector<Entry>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    if (i > 0) out += "\n";
    out += "<!-- " + headerDate(e.date) + " [" + e.id + "] -->\n";
    out += "#" + e.kind + " ";
    // A text that itself begins with "[[" would read back as a topic: an empty
    // topic in front keeps it text.
    if (!e.topic.empty() || base::startsWith(e.text, "[[")) out += "[[" + e.topic + "]] ";
    out += e.text + "\n";
  }
  return out;
}

}  // namespace tapline::memory
