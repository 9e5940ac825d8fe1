/*
 * Reduces UTF-8 text to the printable ASCII that Pointer::Type can send. Typeable returns text
 * already in that range at once; otherwise EachCodePoint hands each code point to PinyinOf if it
 * is Han, or to AppendDecomposedAscii if not. Code points that yield nothing are dropped silently,
 * so the result can be empty and callers must check for that.
 */
#include "tapline/pointer/typeable.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace tapline::pointer {

namespace pinyin_table {
extern const char* const kSyllables[];
extern const unsigned kSyllableCount;
extern const std::uint16_t kBlock0[];  // U+3400..U+4DBF
extern const std::uint16_t kBlock1[];  // U+4E00..U+9FFF
}  // namespace pinyin_table

namespace {

constexpr char32_t kExtALow = 0x3400, kExtAHigh = 0x4DBF;
constexpr char32_t kUnifiedLow = 0x4E00, kUnifiedHigh = 0x9FFF;
constexpr std::uint16_t kNoReading = 0xFFFF;

bool IsHan(char32_t c) {
  return (c >= kUnifiedLow && c <= kUnifiedHigh) || (c >= kExtALow && c <= kExtAHigh);
}

bool IsPrintableAscii(utf8proc_int32_t c) {
  return c >= 0x20 && c <= 0x7E;
}

bool AllPrintableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Calls fn for every code point; a byte that does not start valid UTF-8 is
// skipped on its own so that one bad byte does not swallow the rest.
template <typename Fn>
void EachCodePoint(std::string_view text, Fn fn) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      n = 1;
    } else {
      fn(static_cast<char32_t>(c));
    }
    p += n;
    left -= n;
  }
}

void AppendDecomposedAscii(char32_t c, std::string& out) {
  // Canonical decompositions are short (at most four code points in Unicode 15).
  std::array<utf8proc_int32_t, 8> parts{};
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts.data(),
                                               parts.size(), UTF8PROC_DECOMPOSE, &boundclass);
  // The return value is the length needed, which can exceed the buffer, or negative on error;
  // either way parts must not be read.
  if (n <= 0 || n > static_cast<utf8proc_ssize_t>(parts.size())) return;
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    utf8proc_category_t cat = utf8proc_category(parts[i]);
    bool combining =
        cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
    // U+00E9 decomposes to e and U+0301, so only the e is kept. Compatibility forms are not
    // expanded, so a fullwidth letter adds nothing.
    if (IsPrintableAscii(parts[i]) && !combining) out.push_back(static_cast<char>(parts[i]));
  }
}

std::string Trimmed(std::string s) {
  size_t b = s.find_first_not_of(' ');
  // With nothing but spaces b is npos, and substr would throw.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

// Looks up by offset from the block's start: U+4E02 reads kBlock1[2], which in turn indexes
// kSyllables. Empty when there is no reading.
std::string_view PinyinOf(char32_t c) {
  std::uint16_t i = kNoReading;
  if (c >= kUnifiedLow && c <= kUnifiedHigh) {
    i = pinyin_table::kBlock1[c - kUnifiedLow];
  } else if (c >= kExtALow && c <= kExtAHigh) {
    i = pinyin_table::kBlock0[c - kExtALow];
  }
  if (i == kNoReading || i >= pinyin_table::kSyllableCount) return {};
  return pinyin_table::kSyllables[i];
}

bool HasHan(std::string_view text) {
  bool found = false;
  EachCodePoint(text, [&](char32_t c) { found = found || IsHan(c); });
  return found;
}

std::string Typeable(std::string_view text) {
  if (AllPrintableAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  EachCodePoint(text, [&](char32_t c) {
    if (IsHan(c)) {
      // No separator is added, so neighbouring syllables run together.
      out += PinyinOf(c);
    } else {
      AppendDecomposedAscii(c, out);
    }
  });
  // A dropped character at either end can leave its neighbouring space outermost.
  return Trimmed(std::move(out));
}

}  // namespace tapline::pointer
