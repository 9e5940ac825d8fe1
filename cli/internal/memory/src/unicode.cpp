/*
 * Turns UTF-8 text into code points and back with utf8proc, and sorts single code points into
 * spaces, punctuation and word characters. The functions that take a whole string go through
 * codepoints(), so they agree on how bad bytes are read: each counts as one character, and lower()
 * writes it out as U+FFFD.
 */
#include "unicode.h"

#include <utf8proc.h>

namespace tapline::memory::uni {

static constexpr int32_t kReplacement = 0xFFFD;

std::vector<int32_t> codepoints(std::string_view s) {
  std::vector<int32_t> out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc reports an invalid sequence with a negative count. Stepping one byte keeps the loop
    // moving and tries again at the next byte.
    if (n <= 0) {
      cp = kReplacement;
      n = 1;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

std::string encode(int32_t cp) {
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

int32_t lower(int32_t cp) {
  return utf8proc_tolower(cp);
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (int32_t cp : codepoints(s)) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      out += encode(lower(cp));
    }
  }
  return out;
}

bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  // The cases above already name the spaces below U+0100.
  if (cp < 0x100) return false;
  auto c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool isPunct(int32_t cp) {
  auto c = utf8proc_category(cp);
  // Relies on utf8proc numbering its punctuation categories in one unbroken run. Symbols such as
  // "+" are outside it.
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool isWordChar(int32_t cp) {
  auto c = utf8proc_category(cp);
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
         (c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME) ||
         (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}

size_t length(std::string_view s) {
  return codepoints(s).size();
}

}  // namespace tapline::memory::uni
