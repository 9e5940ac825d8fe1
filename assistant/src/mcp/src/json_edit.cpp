#include "rudix/mcp/json_edit.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <unordered_set>

#include "base/strings.h"

namespace rudix::mcp {

namespace {

using error::ErrorKind;

error::AppError unparseable() {
  return error::fail(ErrorKind::ConfigUnparseable);
}

// Nesting beyond this is refused rather than risking the stack on hostile input; real
// configuration files stay far below it.
constexpr int kMaxDepth = 512;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A strict JSON reader that only reports where things are; values are validated but not
// built, so a multi-megabyte state file costs one pass and no allocation per member.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  // The string starting at `pos` (which must be a quote): decoded text and the position
  // just after its closing quote. `decoded` may be null when only validation is wanted.
  error::Result<std::size_t> string(std::size_t pos, std::string* decoded) const {
    if (pos >= t_.size() || t_[pos] != '"') return unparseable();
    ++pos;
    while (pos < t_.size()) {
      char c = t_[pos];
      if (c == '"') return pos + 1;
      if (static_cast<unsigned char>(c) < 0x20) return unparseable();
      if (c != '\\') {
        // Copy the run of plain bytes in one go.
        std::size_t run = pos;
        while (run < t_.size() && t_[run] != '"' && t_[run] != '\\' &&
               static_cast<unsigned char>(t_[run]) >= 0x20)
          ++run;
        if (decoded) decoded->append(t_.substr(pos, run - pos));
        pos = run;
        continue;
      }
      if (pos + 1 >= t_.size()) return unparseable();
      char e = t_[pos + 1];
      pos += 2;
      switch (e) {
        case '"':
          if (decoded) *decoded += '"';
          break;
        case '\\':
          if (decoded) *decoded += '\\';
          break;
        case '/':
          if (decoded) *decoded += '/';
          break;
        case 'b':
          if (decoded) *decoded += '\b';
          break;
        case 'f':
          if (decoded) *decoded += '\f';
          break;
        case 'n':
          if (decoded) *decoded += '\n';
          break;
        case 'r':
          if (decoded) *decoded += '\r';
          break;
        case 't':
          if (decoded) *decoded += '\t';
          break;
        case 'u': {
          TRY(std::uint32_t cp, hex4(pos));
          pos += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (pos + 1 >= t_.size() || t_[pos] != '\\' || t_[pos + 1] != 'u') return unparseable();
            TRY(std::uint32_t low, hex4(pos + 2));
            if (low < 0xDC00 || low > 0xDFFF) return unparseable();
            pos += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return unparseable();
          }
          if (decoded) append_utf8(*decoded, cp);
          break;
        }
        default:
          return unparseable();
      }
    }
    return unparseable();
  }

  // Validates one complete value at `pos` (no leading white space) and returns its end.
  error::Result<std::size_t> value(std::size_t pos, int depth) const {
    if (pos >= t_.size()) return unparseable();
    char c = t_[pos];
    if (c == '"') return string(pos, nullptr);
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return unparseable();
      return c == '{' ? object(pos, depth + 1) : array(pos, depth + 1);
    }
    std::size_t end = 0;
    if (c == '-' || is_digit(c)) {
      TRY(end, number(pos));
    } else {
      TRY(end, literal(pos));
    }
    if (end < t_.size() && !ends_scalar(t_[end])) return unparseable();
    return end;
  }

 private:
  error::Result<std::uint32_t> hex4(std::size_t pos) const {
    if (pos + 4 > t_.size()) return unparseable();
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int h = hex_value(t_[pos + i]);
      if (h < 0) return unparseable();
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  static bool ends_scalar(char c) {
    return is_space(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '"';
  }

  error::Result<std::size_t> number(std::size_t pos) const {
    const std::size_t n = t_.size();
    if (t_[pos] == '-') ++pos;
    if (pos >= n || !is_digit(t_[pos])) return unparseable();
    if (t_[pos] == '0') {
      ++pos;
    } else {
      while (pos < n && is_digit(t_[pos])) ++pos;
    }
    if (pos < n && t_[pos] == '.') {
      ++pos;
      if (pos >= n || !is_digit(t_[pos])) return unparseable();
      while (pos < n && is_digit(t_[pos])) ++pos;
    }
    if (pos < n && (t_[pos] == 'e' || t_[pos] == 'E')) {
      ++pos;
      if (pos < n && (t_[pos] == '+' || t_[pos] == '-')) ++pos;
      if (pos >= n || !is_digit(t_[pos])) return unparseable();
      while (pos < n && is_digit(t_[pos])) ++pos;
    }
    return pos;
  }

  error::Result<std::size_t> literal(std::size_t pos) const {
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(pos, word.size()) == word) return pos + word.size();
    }
    return unparseable();
  }

  error::Result<std::size_t> array(std::size_t pos, int depth) const {
    pos = space(t_, pos + 1);
    if (pos < t_.size() && t_[pos] == ']') return pos + 1;
    while (true) {
      TRY(pos, value(pos, depth));
      pos = space(t_, pos);
      if (pos >= t_.size()) return unparseable();
      if (t_[pos] == ']') return pos + 1;
      if (t_[pos] != ',') return unparseable();
      pos = space(t_, pos + 1);
    }
  }

  error::Result<std::size_t> object(std::size_t pos, int depth) const {
    pos = space(t_, pos + 1);
    if (pos < t_.size() && t_[pos] == '}') return pos + 1;
    while (true) {
      TRY(pos, string(pos, nullptr));
      pos = space(t_, pos);
      if (pos >= t_.size() || t_[pos] != ':') return unparseable();
      TRY(pos, value(space(t_, pos + 1), depth));
      pos = space(t_, pos);
      if (pos >= t_.size()) return unparseable();
      if (t_[pos] == '}') return pos + 1;
      if (t_[pos] != ',') return unparseable();
      pos = space(t_, pos + 1);
    }
  }

  std::string_view t_;
};

// A file may start with a byte-order mark; it is kept in front of whatever the editor
// produces and is not part of the JSON text.
std::string_view without_bom(std::string_view text) {
  return text.substr(0, kBom.size()) == kBom ? text.substr(kBom.size()) : text;
}

}  // namespace

std::size_t space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

error::Result<std::vector<Field>> fields(std::string_view text) {
  Scanner scan(text);
  std::vector<Field> out;
  std::unordered_set<std::string> seen;
  std::size_t pos = space(text, 0);
  if (pos >= text.size() || text[pos] != '{') return unparseable();
  pos = space(text, pos + 1);
  bool afterComma = false;
  while (true) {
    if (pos >= text.size()) return unparseable();
    if (text[pos] == '}') {
      if (afterComma) return unparseable();
      if (space(text, pos + 1) != text.size()) return unparseable();
      return out;
    }
    Field f;
    f.start = pos;
    TRY(pos, scan.string(pos, &f.key));
    if (!seen.insert(f.key).second) return unparseable();
    pos = space(text, pos);
    if (pos >= text.size() || text[pos] != ':') return unparseable();
    f.value = space(text, pos + 1);
    TRY(f.end, scan.value(f.value, 1));
    out.push_back(std::move(f));
    pos = space(text, out.back().end);
    if (pos >= text.size()) return unparseable();
    if (text[pos] == '}') {
      afterComma = false;
      continue;
    }
    if (text[pos] != ',') return unparseable();
    afterComma = true;
    pos = space(text, pos + 1);
  }
}

error::Result<std::optional<Span>> object(std::string_view text) {
  std::size_t offset = text.size() - without_bom(text).size();
  TRY(auto members, fields(text.substr(offset)));
  for (const auto& f : members) {
    if (f.key == kServersKey) return std::optional<Span>(Span{offset + f.value, offset + f.end});
  }
  return std::optional<Span>();
}

error::Result<std::optional<Json>> entry(std::string_view text) {
  TRY(auto servers, object(text));
  if (!servers) return std::optional<Json>();
  std::string_view serversText = text.substr(servers->begin, servers->end - servers->begin);
  TRY(auto members, fields(serversText));
  for (const auto& f : members) {
    if (f.key != kServerName) continue;
    Json parsed = Json::parse(serversText.substr(f.value, f.end - f.value), nullptr, false);
    if (parsed.is_discarded()) return unparseable();
    return std::optional<Json>(std::move(parsed));
  }
  return std::optional<Json>();
}

error::Result<std::string> compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return unparseable();
  }
}

error::Result<std::string> replace(std::string_view objectText, std::string_view key,
                                   const std::optional<Json>& value) {
  TRY(auto members, fields(objectText));
  std::size_t at = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) at = i;
  }
  std::string out;
  if (value) {
    TRY(std::string rendered, compact(*value));
    if (at < members.size()) {
      const Field& f = members[at];
      out.reserve(objectText.size() + rendered.size());
      out.append(objectText.substr(0, f.value));
      out.append(rendered);
      out.append(objectText.substr(f.end));
      return out;
    }
    TRY(std::string quotedKey, compact(Json(std::string(key))));
    std::string member = quotedKey + ": " + rendered;
    std::size_t insertAt = 0;
    std::string lead;
    if (members.empty()) {
      insertAt = space(objectText, 0) + 1;  // just after "{"
      lead = "\n  ";
    } else {
      insertAt = members.back().end;
      lead = ",\n  ";
    }
    out.reserve(objectText.size() + lead.size() + member.size());
    out.append(objectText.substr(0, insertAt));
    out.append(lead);
    out.append(member);
    out.append(objectText.substr(insertAt));
    return out;
  }

  if (at == members.size()) return std::string(objectText);
  std::size_t cutFrom = 0, cutTo = 0;
  if (at + 1 < members.size()) {
    cutFrom = members[at].start;
    cutTo = members[at + 1].start;
  } else if (at > 0) {
    cutFrom = members[at - 1].end;
    cutTo = members[at].end;
  } else {
    cutFrom = members[at].start;
    cutTo = members[at].end;
  }
  out.reserve(objectText.size() - (cutTo - cutFrom));
  out.append(objectText.substr(0, cutFrom));
  out.append(objectText.substr(cutTo));
  return out;
}

error::Result<std::string> edit(std::string_view text, const std::optional<Json>& entryValue) {
  TRY(auto servers, object(text));
  if (servers) {
    std::string_view serversText = text.substr(servers->begin, servers->end - servers->begin);
    TRY(std::string updated, replace(serversText, kServerName, entryValue));
    std::string out;
    out.reserve(text.size() - serversText.size() + updated.size());
    out.append(text.substr(0, servers->begin));
    out.append(updated);
    out.append(text.substr(servers->end));
    return out;
  }
  if (!entryValue) return std::string(text);
  std::string_view body = without_bom(text);
  Json wrapper = Json::object();
  wrapper[std::string(kServerName)] = *entryValue;
  TRY(std::string updated, replace(body, kServersKey, wrapper));
  return std::string(text.substr(0, text.size() - body.size())) + updated;
}

std::string digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate; no caller could recover from that.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0F];
  }
  return out;
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() || b.is_object() || a.is_array() || b.is_array()) return false;
  return a == b;
}

bool valid_utf8(std::string_view s) {
  return base::validUtf8(s);
}

}  // namespace rudix::mcp
