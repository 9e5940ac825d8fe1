/*
 * Turns bytes, numbers and durations into text and back, and does small string work such as
 * splitting, trimming and quoting. The functions share no changing state, only constant tables.
 * The decoders and parsers accept the input as a whole or return nullopt, so a caller never gets
 * the result of a valid beginning.
 */
#include "base/strings.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace base {

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the digits. 0xAF gives 10 and 15, so
  // "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes both letter cases and refuses an odd length. "4a" becomes 4 << 4 | 10 = 0x4A; empty input
// gives an empty string.
std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  // Written through a pointer into a string of the final size: screenshots are
  // megabytes of text, and appending character by character checks capacity
  // for every one.
  std::string out((in.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3, o += 4) {
    // Three bytes form one 24-bit number, which is then cut into four 6-bit indexes into kB64.
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = kB64[v & 63];
  }
  // One or two bytes are left over. The single byte 0x41 gives v = 0x410000, whose top two indexes
  // are both 16, so the result is "QQ==".
  if (size_t left = in.size() - i) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (left == 2) v |= uint32_t{p[i + 1]} << 8;
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    if (left == 2) o[2] = kB64[(v >> 6) & 63];  // else stays '=', as o[3] does
  }
  return out;
}

// Strict: the length must be a multiple of four, and spaces or line breaks are refused because the
// table holds -1 for them.
std::optional<std::string> base64Decode(std::string_view in) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kB64[i])] = i;
    return t;
  }();
  if (in.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = in[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // to the table and is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // "QQ==" gives 16 << 18 | 16 << 12 = 0x410000. With pad at 2 only the top byte, 0x41, is
    // written.
    uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 sequences pass through
// untouched.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length of the sequence; 0 marks a continuation byte or a value
    // that cannot start one.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask drops the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. C3 A9
    // gives 3, then 3 << 6 | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The shortest form of each length starts here; anything below is overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 would decode to 0, below the 0x80 where two-byte forms start, so it is refused.
    // Surrogates and values past the end of Unicode are refused too.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Keeps empty parts, so there is one part more than separators: "a,,b" gives "a", "" and "b", and
// an empty s gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at pos without moving it, and the loop would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    auto i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// substr stops at the end of s, so an s shorter than p simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) {
  // The size test must come first: the subtraction is unsigned and would wrap for a shorter s,
  // making substr throw.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
static size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// Multi-byte UTF-8 sequences are kept readable, while control bytes and stray high bytes become
// escapes: a lone 0xFF is written as \xff.
std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = utf8Len(s, i);
    // Lengths 0 and 1 both go on to the switch, which handles a single byte.
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  return out + "\"";
}

// from_chars takes no leading '+', hence its removal. It does not depend on the locale, skips no
// spaces and accepts "inf" and "nan".
std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text as in "1.5x" leaves p short of the end and is refused, as is a value out of
  // range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal only, by the same rules as parseFloat; a number too large for long long gives nullopt
// instead of wrapping.
std::optional<long long> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Trailing zeros of a fixed-point fraction go; "1.500" -> "1.5", "2.000" -> "2".
static std::string trimFraction(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The size picks the unit: 1500000 ns is "1.5ms". From one second up it is split into hours,
// minutes and seconds.
std::string formatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-ns) : ns;
  char buf[64];
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) {
    std::snprintf(buf, sizeof buf, "%.3f", u / 1e3);
    return sign + trimFraction(buf) + "\xC2\xB5s";
  }
  if (u < 1000000000ULL) {
    std::snprintf(buf, sizeof buf, "%.6f", u / 1e6);
    return sign + trimFraction(buf) + "ms";
  }
  unsigned long long h = u / 3600000000000ULL;
  u -= h * 3600000000000ULL;
  unsigned long long m = u / 60000000000ULL;
  u -= m * 60000000000ULL;
  std::snprintf(buf, sizeof buf, "%.9f", u / 1e9);
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes are written after hours even when zero, so 3600 s reads "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  return out + trimFraction(buf) + "s";
}

// Adds up number and unit pairs: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9 ns. A sign may stand only
// at the front and covers the whole sum.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  double sign = 1;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "5" ends with an empty unit and is refused.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (i == 0) return std::nullopt;
    auto num = parseFloat(s.substr(0, i));
    if (!num) return std::nullopt;
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so the space in "1h 30m" becomes part of it and
    // the text is refused.
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') j++;
    auto unit = s.substr(0, j);
    s.remove_prefix(j);
    double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += *num * scale;
  }
  return std::chrono::nanoseconds(static_cast<long long>(std::llround(sign * total)));
}

std::string logTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Local time, written to a tm of this call's own, so threads logging at once do not share a
  // buffer.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace base
