#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string hexEncode(std::string_view bytes);
// Lower- or upper-case hex; nothing when the length is odd or a digit is bad.
std::optional<std::string> hexDecode(std::string_view hex);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

std::string toLower(std::string_view s);
std::string trimSpace(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool validUtf8(std::string_view s);

// A string in double quotes with escapes (the %q of messages).
std::string quote(std::string_view s);

// Strict number parsing of the whole text.
std::optional<double> parseFloat(std::string_view s);
std::optional<long long> parseInt(std::string_view s);

// A duration in the compact form of messages: "1m30s", "10m0s", "230ms", "1.5s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);
// Parses "90s", "1m30s", "250ms", "1h", "0"; anything else is nothing.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Local time as "YYYY/MM/DD hh:mm:ss" (log line prefix).
std::string logTimestamp();

}  // namespace base
