// The record line and the times and names a run is known by.
#include <cstdio>
#include <ctime>

#include "tapline/history/history.h"

namespace tapline::history {

namespace {

// Invalid UTF-8 in a text must not cost the whole record: it is replaced.
std::string encode(const base::Json& v) {
  return v.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

bool leading(const std::string& key) {
  return key == "n" || key == "t" || key == "kind";
}

}  // namespace

std::string marshal(const base::Json& record) {
  if (!record.is_object()) return encode(record);
  std::string out = "{";
  bool first = true;
  auto member = [&](const std::string& key, const base::Json& value) {
    if (!first) out += ", ";
    first = false;
    out += encode(base::Json(key));
    out += ": ";
    out += encode(value);
  };
  for (const char* key : {"n", "t", "kind"})
    if (auto it = record.find(key); it != record.end()) member(key, *it);
  // base::Json keeps object keys in std::string order, which is byte order.
  for (auto& [key, value] : record.items())
    if (!leading(key)) member(key, value);
  out += "}";
  return out;
}

double stamp(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000;
}

std::string runID(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char id[32];
  std::strftime(id, sizeof id, "%Y%m%d-%H%M%S", &tm);
  return id;
}

std::string startOf(const std::string& id) {
  if (id.size() < 15 || id[8] != '-') return "";
  for (size_t i = 0; i < 15; i++)
    if (i != 8 && (id[i] < '0' || id[i] > '9')) return "";
  auto num = [&](size_t at, size_t len) { return std::stoi(id.substr(at, len)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  tm.tm_isdst = -1;
  std::tm asked = tm;
  if (std::mktime(&tm) == -1) return "";
  // mktime normalises out-of-range fields; such an ID does not name a time.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
    return "";
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600,
                off / 60 % 60);
  return out;
}

}  // namespace tapline::history
