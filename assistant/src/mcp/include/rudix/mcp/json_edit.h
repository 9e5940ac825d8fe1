#pragma once
// Byte-span editing of the JSON configuration files of the AI clients. These files belong
// to the user and to other programs (one of them holds a client's whole state), so the
// editor never re-serialises them: it finds the one member it owns by scanning, replaces
// or removes exactly that span, and copies every other byte through unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rudix/error/error.h"

namespace rudix::mcp {

using Json = nlohmann::ordered_json;

// The member name under which the agent CLI is registered in every client.
inline constexpr std::string_view kServerName = "rudix-assistant";
// The top-level member of the JSON clients that holds their MCP servers.
inline constexpr std::string_view kServersKey = "mcpServers";

// One member of a scanned object; positions are byte offsets into the scanned text.
struct Field {
  std::string key;        // decoded
  std::size_t start = 0;  // the key's opening quote
  std::size_t value = 0;  // first byte of the value
  std::size_t end = 0;    // just after the value's last byte

  bool operator==(const Field&) const = default;
};

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// First position at or after `pos` that is not space, tab, line feed or carriage return.
std::size_t space(std::string_view text, std::size_t pos);

// Members of the one object `text` holds (strict JSON: no comments, no trailing commas, no
// duplicate keys, nothing after the closing brace but white space). Malformed text is
// config_unparseable with the line, column and reason as its detail.
error::Result<std::vector<Field>> fields(std::string_view text);

// Value span of the top-level member "mcpServers", if any.
error::Result<std::optional<Span>> object(std::string_view text);

// The "rudix-assistant" member of "mcpServers" as a JSON value (member order kept), if any.
error::Result<std::optional<Json>> entry(std::string_view text);

// Sets (`value` given) or removes (`value` none) member `key` of the object in `text`.
error::Result<std::string> replace(std::string_view objectText, std::string_view key,
                                   const std::optional<Json>& value);

// Installs (`entry` given) or removes the "rudix-assistant" member of "mcpServers".
error::Result<std::string> edit(std::string_view text, const std::optional<Json>& entry);

// SHA-256 of the exact bytes as 64 lowercase hexadecimal characters.
std::string digest(std::string_view bytes);

// Compact rendering that keeps member order and UTF-8 as is; config_unparseable for a value
// that cannot be written as JSON text (invalid UTF-8 in a string).
error::Result<std::string> compact(const Json& value);

// JSON value equality with object member order ignored.
bool same_value(const Json& a, const Json& b);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);
// Offset of the first byte that does not start a well-formed UTF-8 character, if any.
std::optional<std::size_t> utf8_error_at(std::string_view bytes);

// "line L, column C: what" for offset `at` of `text` (both counted from 1, columns in
// characters), the way the clients themselves point at a fault in their files.
std::string located(std::string_view text, std::size_t at, std::string_view what);

}  // namespace rudix::mcp
