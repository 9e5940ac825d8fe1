#pragma once

#include <string>
#include <string_view>

namespace tapline::pointer {

// The board types ASCII only. Typeable turns UTF-8 text into what it can type:
// printable ASCII passes unchanged; a Han character (U+4E00-U+9FFF, U+3400-U+4DBF)
// becomes its first toneless pinyin reading ("v" for u-umlaut, no separators, so
// that the phone's pinyin keyboard composes it); anything else is decomposed
// canonically and only its printable ASCII, non-combining parts stay (Café ->
// Cafe, emoji vanish). The result is trimmed of spaces at both ends.
std::string Typeable(std::string_view text);

// True when the text holds a Han character of the two blocks above, i.e. when
// what gets typed is pinyin that needs the phone's Chinese keyboard.
bool HasHan(std::string_view text);

// The first toneless pinyin reading of one code point, or empty when it has none.
std::string_view PinyinOf(char32_t code);

}  // namespace tapline::pointer
