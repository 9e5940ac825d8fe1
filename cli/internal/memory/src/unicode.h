#pragma once
// The few Unicode notions memory needs, over UTF-8 text: invalid bytes read as
// U+FFFD one byte at a time, the way the phone app's reader treats them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tapline::memory::uni {

std::vector<int32_t> codepoints(std::string_view s);
std::string encode(int32_t cp);
int32_t lower(int32_t cp);
std::string lower(std::string_view s);
bool isSpace(int32_t cp);
bool isPunct(int32_t cp);
// Letters, marks and numbers.
bool isWordChar(int32_t cp);
size_t length(std::string_view s);

}  // namespace tapline::memory::uni
