#pragma once
#include <string>
#include <string_view>

namespace tapline::pointer {

// The text as the board can type it: printable ASCII, Chinese as toneless pinyin.
std::string Typeable(std::string_view text);

}  // namespace tapline::pointer
