/*
 * Tests whether a string is exactly one date and time with an offset, by walking one shared
 * position through it from left to right. Each helper reads its piece there and moves the position
 * on, so date, separator, time and offset must be called in that order. After a failure the
 * position may be left part-way, so callers give up at once.
 */
#include "rudix/state/progress.h"

#include <cctype>

namespace rudix::state {

namespace {

// Reads exactly `width` decimal digits at `pos`, advancing it.
bool digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char want) {
  if (pos >= s.size() || s[pos] != want) return false;
  ++pos;
  return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already lie in 1 to 12, which full_date tests before it calls here; April,
  // month 4, reads index 3 and gives 30.
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

bool full_date(std::string_view s, std::size_t& pos) {
  int y, m, d;
  if (!digits(s, pos, 4, y) || !literal(s, pos, '-') || !digits(s, pos, 2, m) ||
      !literal(s, pos, '-') || !digits(s, pos, 2, d))
    return false;
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

bool partial_time(std::string_view s, std::size_t& pos) {
  int h, m, sec;
  if (!digits(s, pos, 2, h) || !literal(s, pos, ':') || !digits(s, pos, 2, m) ||
      !literal(s, pos, ':') || !digits(s, pos, 2, sec))
    return false;
  // Second 60 is let through for leap seconds, at whatever hour and minute it appears.
  if (h > 23 || m > 59 || sec > 60) return false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  return true;
}

bool time_offset(std::string_view s, std::size_t& pos) {
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
    return true;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  ++pos;
  int h, m;
  if (!digits(s, pos, 2, h) || !literal(s, pos, ':') || !digits(s, pos, 2, m)) return false;
  return h <= 23 && m <= 59;
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  if (!full_date(s, pos)) return false;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return false;
  ++pos;
  // The last test refuses trailing text: with "Zjunk" at the end the helpers all succeed but leave
  // four characters unread.
  return partial_time(s, pos) && time_offset(s, pos) && pos == s.size();
}

}  // namespace rudix::state
