/*
 * Reads and writes JSON text. Parsing first scans the text for nesting depth and only then builds
 * a value, and a parse error comes back as an empty optional instead of an exception. Writing
 * gives compact text with HTML characters escaped, and the envelope functions build status replies
 * on top of that writer.
 */
#include "base/json.h"

namespace base {

// <, > and & only ever appear inside strings in compact JSON, so escaping them
// over the whole text is exact.
std::string escapeHtml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string dumpJson(const Json& v) {
  // Invalid UTF-8 is replaced in the output; the library's default would throw.
  return escapeHtml(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string dumpJson(const OrderedJson& v) {
  return escapeHtml(v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

Status checkJsonDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // With maxDepth 1, [[1]] fails at its second bracket.
        if (++depth > maxDepth)
          return Error("JSON nested more than " + std::to_string(maxDepth) + " levels deep");
        break;
      case ']':
      case '}':
        // Stops at zero, so stray closing brackets cannot buy room for deeper nesting; the parser
        // refuses them later.
        if (depth > 0) depth--;
        break;
      default: break;
    }
  }
  return Ok();
}

template <typename J>
static std::optional<J> parseBounded(std::string_view text, std::string* err) {
  // err may be null, and it is written only on failure.
  if (auto st = checkJsonDepth(text); !st.ok()) {
    if (err) *err = st.error().message();
    return std::nullopt;
  }
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}

std::optional<Json> parseJson(std::string_view text, std::string* err) {
  return parseBounded<Json>(text, err);
}

std::optional<OrderedJson> parseOrderedJson(std::string_view text, std::string* err) {
  return parseBounded<OrderedJson>(text, err);
}

std::string okEnvelope(const Json& data) {
  OrderedJson env;
  // The ordered type keeps status first. Null data leaves its key out, giving {"status":"ok"}.
  env["status"] = "ok";
  if (!data.is_null()) env["data"] = data;
  return dumpJson(env);
}

std::string errorEnvelope(const std::string& text) {
  OrderedJson env;
  env["status"] = "error";
  if (!text.empty()) env["error"] = text;
  return dumpJson(env);
}

}  // namespace base
