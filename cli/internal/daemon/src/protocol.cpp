/*
 * Turns requests, replies and progress lines into JSON text and back, and finds where the first
 * object in a buffer ends. Optional request fields are left out when empty or zero, and decoding
 * starts from a fresh struct, so an absent field reads back as its default. Decoders report bad
 * input through their return value: an error for requests and replies, nullopt for a line that is
 * not progress. The encoders add no line end; a sender that needs one appends it.
 */
#include "tapline/daemon/protocol.h"

namespace tapline::daemon {

using base::Error;
using base::Json;
using base::OrderedJson;

// Keys appear in the order they are assigned here. A receiver cannot tell a zero from a field that
// was never set, since both are left out.
std::string Request::Encode() const {
  OrderedJson j;
  j["cmd"] = cmd;
  if (!device.empty()) j["device"] = device;
  if (!pts.empty()) j["pts"] = pts;
  if (!text.empty()) j["text"] = text;
  if (ms) j["ms"] = ms;
  if (!format.empty()) j["format"] = format;
  if (quality) j["quality"] = quality;
  if (scale != 0) j["scale"] = scale;
  if (max_size) j["max_size"] = max_size;
  if (aim) j["aim"] = aim;
  if (strict) j["strict"] = strict;
  if (count) j["count"] = count;
  if (progress) j["progress"] = progress;
  return base::dumpJson(j);
}

namespace {

// Reads j[key] into out when present and not null; a value of another type is an error.
template <typename T>
bool field(const Json& j, const char* key, T& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  auto mismatch = [&] {
    err = std::string("json: cannot unmarshal ") + it->type_name() + " into request field " + key;
    return false;
  };
  // The JSON library would silently convert 1.5 to 1 for an integer target, so fractions have to
  // be refused before the conversion.
  if constexpr (std::is_same_v<T, long long>) {
    if (!it->is_number_integer()) return mismatch();
  }
  try {
    out = it->get<T>();
    return true;
  } catch (const Json::exception&) {
    return mismatch();
  }
}

}  // namespace

base::Result<Request> Request::Decode(std::string_view text) {
  std::string perr;
  auto j = base::parseJson(text, &perr);
  if (!j) return Error(perr);
  if (!j->is_object()) return Error(std::string("json: cannot unmarshal ") + j->type_name() + " into a request");
  Request r;
  std::string err;
  // The chain stops at the first mismatch, so the error names the first bad field in this order,
  // not in the order of the text. Unknown keys are never looked at, and a missing cmd leaves it
  // empty.
  bool ok = field(*j, "cmd", r.cmd, err) && field(*j, "device", r.device, err) &&
            field(*j, "pts", r.pts, err) && field(*j, "text", r.text, err) &&
            field(*j, "ms", r.ms, err) && field(*j, "format", r.format, err) &&
            field(*j, "quality", r.quality, err) && field(*j, "scale", r.scale, err) &&
            field(*j, "max_size", r.max_size, err) && field(*j, "aim", r.aim, err) &&
            field(*j, "strict", r.strict, err) && field(*j, "count", r.count, err) &&
            field(*j, "progress", r.progress, err);
  if (!ok) return Error(err);
  return r;
}

Response Response::Ok(OrderedJson data) {
  Response r;
  r.status = "ok";
  if (!data.is_null()) r.data = std::move(data);
  return r;
}

Response Response::Fail(std::string error) {
  Response r;
  r.status = "error";
  r.error = std::move(error);
  return r;
}

namespace {

// True when the text goes into JSON as it is: printable ASCII with nothing that
// the encoder escapes (quote, backslash, and <, > and & as HTML escapes). No
// early exit, so that the scan over a screenshot's base64 vectorises.
bool plainJsonText(const std::string& s) {
  bool plain = true;
  for (unsigned char c : s)
    plain &= c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}

// The data object as base::dumpJson writes it, member by member, so that large
// plain strings (a screenshot's base64) are copied instead of escaped a
// character at a time, twice.
void appendData(std::string& out, const OrderedJson& data) {
  if (!data.is_object()) {
    out += base::dumpJson(data);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : data.items()) {
    if (!first) out += ',';
    first = false;
    out += base::dumpJson(Json(key));
    out += ':';
    // Only strings directly in the data object take the copying path. Nested objects and arrays go
    // whole through the general writer, as do strings with anything to escape, so the output stays
    // the same either way.
    if (value.is_string() && plainJsonText(value.get_ref<const std::string&>())) {
      out += '"';
      out += value.get_ref<const std::string&>();
      out += '"';
    } else {
      out += base::dumpJson(value);
    }
  }
  out += '}';
}

}  // namespace

std::string Response::Encode() const {
  // Built by hand so that the key order is status, data, error while the data
  // object keeps its own (alphabetical) order.
  std::string out = "{\"status\":" + base::dumpJson(Json(status));
  if (data && !data->is_null()) {
    out += ",\"data\":";
    appendData(out, *data);
  }
  if (!error.empty()) out += ",\"error\":" + base::dumpJson(Json(error));
  out += '}';
  return out;
}

base::Result<Response> Response::Decode(std::string_view text) {
  std::string why;
  // Parsed with key order kept, so that data encoded again comes out in the order it was received.
  auto parsed = base::parseOrderedJson(text, &why);
  if (!parsed) return Error(why);
  OrderedJson& j = *parsed;
  if (!j.is_object()) return Error("json: reply is not an object");
  Response r;
  for (auto& [key, value] : j.items()) {
    if (key == "data") {
      if (!value.is_null()) r.data = value;
    } else if (key == "status" || key == "error") {
      if (value.is_null()) continue;
      if (!value.is_string()) return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into reply field " + key);
      (key == "status" ? r.status : r.error) = value.get<std::string>();
    }
  }
  return r;
}

std::string Progress::Encode() const {
  OrderedJson j;
  j["progress"] = OrderedJson{{"done", done}, {"total", total}};
  return base::dumpJson(j);
}

std::optional<Progress> Progress::Decode(std::string_view line) {
  auto j = base::parseJson(line);
  // A "status" key marks the final reply, even if the object also has "progress". The client's
  // read loop depends on this: the first line that gives nullopt here is returned to the caller as
  // the reply.
  if (!j || !j->is_object() || j->contains("status")) return std::nullopt;
  auto p = j->find("progress");
  if (p == j->end() || !p->is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<long long> {
    auto it = p->find(key);
    if (it == p->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
  };
  auto done = number("done"), total = number("total");
  if (!done || !total) return std::nullopt;
  return Progress{*done, *total};
}

// Can be called again as more input arrives: position, depth and string state carry over, so bytes
// already scanned are not read twice. The caller must therefore pass the same data from its
// beginning each time, with new bytes only appended. Returns 0 while the object is incomplete,
// otherwise its length including leading white space.
base::Result<size_t> ObjectEnd::scan(std::string_view buf) {
  if (!started_) {
    while (at_ < buf.size() &&
           (buf[at_] == ' ' || buf[at_] == '\t' || buf[at_] == '\n' || buf[at_] == '\r'))
      at_++;
    if (at_ == buf.size()) return size_t{0};
    if (buf[at_] != '{') return Error("request is not a JSON object");
    started_ = true;
  }
  for (; at_ < buf.size(); at_++) {
    char c = buf[at_];
    if (inString_) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and braces inside strings are not counted.
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') inString_ = false;
      continue;
    }
    if (c == '"') inString_ = true;
    else if (c == '{' || c == '[') depth_++;
    else if (c == '}' || c == ']') {
      // Stepping past the closer first makes the index a length: {} ends at index 1 and gives 2.
      // Nothing resets the state, so one scanner measures one object.
      if (--depth_ == 0) return ++at_;
    }
  }
  return size_t{0};
}

base::Result<size_t> objectLength(std::string_view buf) { return ObjectEnd().scan(buf); }

}  // namespace tapline::daemon
