#pragma once
// JSON as printed by the agent CLI: compact, keys of objects in byte order, and
// <, >, & inside strings escaped as \u003c, \u003e, \u0026.

#include <nlohmann/json.hpp>
#include <string>

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Escapes <, > and & as \u003c, \u003e, \u0026 in JSON text (they only occur in strings).
std::string escapeHtml(const std::string& jsonText);

std::string dumpJson(const Json& v);
std::string dumpJson(const OrderedJson& v);

// Parses text; nothing on failure, with the parser's message in *err when given.
std::optional<Json> parseJson(std::string_view text, std::string* err = nullptr);

// {"status":"ok","data":...} / {"status":"error","error":...}, without newline.
std::string okEnvelope(const Json& data);
std::string errorEnvelope(const std::string& text);

}  // namespace base
