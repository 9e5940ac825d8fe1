#pragma once
// JSON as printed by the agent CLI: compact, keys of objects in byte order, and
// <, >, & inside strings escaped as \u003c, \u003e, \u0026.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Escapes <, > and & as \u003c, \u003e, \u0026 in JSON text (they only occur in strings).
std::string escapeHtml(const std::string& jsonText);

std::string dumpJson(const Json& v);
std::string dumpJson(const OrderedJson& v);

// How deeply arrays and objects may nest in JSON read from outside. The JSON
// library parses without recursion but copies, compares and prints values
// recursively, so a value nested a hundred thousand deep would exhaust the stack
// the first time it is copied. Nothing we read or write comes near this bound.
inline constexpr int kMaxJsonDepth = 128;

// Fails when the arrays and objects in text nest deeper than maxDepth. A linear
// scan that skips strings; it does not validate (the parser does that after it).
Status checkJsonDepth(std::string_view text, int maxDepth = kMaxJsonDepth);

// Parses text whose nesting is within kMaxJsonDepth; nothing on failure, with
// the parser's (or the depth check's) message in *err when given.
std::optional<Json> parseJson(std::string_view text, std::string* err = nullptr);
std::optional<OrderedJson> parseOrderedJson(std::string_view text, std::string* err = nullptr);

// {"status":"ok","data":...} / {"status":"error","error":...}, without newline.
std::string okEnvelope(const Json& data);
std::string errorEnvelope(const std::string& text);

}  // namespace base
