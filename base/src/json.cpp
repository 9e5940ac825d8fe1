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
  return escapeHtml(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string dumpJson(const OrderedJson& v) {
  return escapeHtml(v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

std::optional<Json> parseJson(std::string_view text, std::string* err) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}

std::string okEnvelope(const Json& data) {
  OrderedJson env;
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
