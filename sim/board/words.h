#pragma once
// Splitting the board's command texts.

#include <string_view>
#include <utility>
#include <vector>

namespace sim::board {

// Splits "word rest" at the first space.
std::pair<std::string_view, std::string_view> cut(std::string_view s);
// The blank-separated whole numbers of args; empty when any is not a number.
std::vector<long long> numbers(std::string_view args);

}  // namespace sim::board
