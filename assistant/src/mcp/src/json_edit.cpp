#include "rudix/mcp/json_edit.h"

#include <openssl/evp.h>

#include <algorithm>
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

// Where a scan stopped and why, kept so that the person can be told what to fix.
struct Problem {
  std::size_t at = 0;
  std::string_view what;
};

// A strict JSON reader that only reports where things are; values are validated but not
// built, so a multi-megabyte state file costs one pass and no allocation per member.
// Positions are offsets into the text given, so a scan of one member of a larger file
// reports positions in the whole file.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  // The first failure of this scanner, if any.
  const std::optional<Problem>& problem() const { return problem_; }

  // Records a failure at `at` (the first one wins) and returns the error for it.
  error::AppError bad(std::size_t at, std::string_view what) const {
    if (!problem_) problem_ = Problem{at, what};
    return unparseable();
  }

  // The string starting at `pos` (which must be a quote): decoded text and the position
  // just after its closing quote. `decoded` may be null when only validation is wanted.
  error::Result<std::size_t> string(std::size_t pos, std::string* decoded) const {
    if (pos >= t_.size()) return bad(pos, "unexpected end of the file");
    if (t_[pos] != '"') return bad(pos, "expected a string in double quotes");
    const std::size_t open = pos;
    ++pos;
    while (pos < t_.size()) {
      char c = t_[pos];
      if (c == '"') return pos + 1;
      if (static_cast<unsigned char>(c) < 0x20)
        return bad(pos, "control character in a string (escape it)");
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
      if (pos + 1 >= t_.size()) break;
      const std::size_t escape = pos;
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
          TRY(std::uint32_t cp, hex4(escape));
          pos += 4;
          // A high surrogate followed by an escaped low one is one character. JSON also
          // allows a surrogate on its own (clients write them when they cut text in the
          // middle of a pair); it decodes to its generalised UTF-8 form, which keeps such
          // keys distinct and never equals a name we look for.
          if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < t_.size() && t_[pos] == '\\' &&
              t_[pos + 1] == 'u') {
            TRY(std::uint32_t low, hex4(pos));
            if (low >= 0xDC00 && low <= 0xDFFF) {
              pos += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
          }
          if (decoded) append_utf8(*decoded, cp);
          break;
        }
        default:
          return bad(escape, "unknown escape in a string");
      }
    }
    return bad(open, "string without its closing quote");
  }

  // Validates one complete value at `pos` (no leading white space) and returns its end.
  error::Result<std::size_t> value(std::size_t pos, int depth) const {
    if (pos >= t_.size()) return bad(pos, "unexpected end of the file");
    char c = t_[pos];
    if (c == '"') return string(pos, nullptr);
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return bad(pos, "values nested too deeply");
      return c == '{' ? object(pos, depth + 1) : array(pos, depth + 1);
    }
    std::size_t end = 0;
    if (c == '-' || is_digit(c)) {
      TRY(end, number(pos));
    } else {
      TRY(end, literal(pos));
    }
    if (end < t_.size() && !ends_scalar(t_[end]))
      return bad(end, "unexpected character after a value");
    return end;
  }

 private:
  // The value of the four hex digits of the escape at `escape` (a backslash, "u", digits).
  error::Result<std::uint32_t> hex4(std::size_t escape) const {
    std::size_t pos = escape + 2;
    if (pos + 4 > t_.size()) return bad(escape, "\\u escape needs four hex digits");
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int h = hex_value(t_[pos + i]);
      if (h < 0) return bad(escape, "\\u escape needs four hex digits");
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
    const std::size_t start = pos;
    if (t_[pos] == '-') ++pos;
    if (pos >= n || !is_digit(t_[pos])) return bad(start, "invalid number");
    if (t_[pos] == '0') {
      ++pos;
    } else {
      while (pos < n && is_digit(t_[pos])) ++pos;
    }
    if (pos < n && t_[pos] == '.') {
      ++pos;
      if (pos >= n || !is_digit(t_[pos])) return bad(start, "invalid number");
      while (pos < n && is_digit(t_[pos])) ++pos;
    }
    if (pos < n && (t_[pos] == 'e' || t_[pos] == 'E')) {
      ++pos;
      if (pos < n && (t_[pos] == '+' || t_[pos] == '-')) ++pos;
      if (pos >= n || !is_digit(t_[pos])) return bad(start, "invalid number");
      while (pos < n && is_digit(t_[pos])) ++pos;
    }
    return pos;
  }

  error::Result<std::size_t> literal(std::size_t pos) const {
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(pos, word.size()) == word) return pos + word.size();
    }
    return bad(pos, "expected a value");
  }

  error::Result<std::size_t> array(std::size_t pos, int depth) const {
    pos = space(t_, pos + 1);
    if (pos < t_.size() && t_[pos] == ']') return pos + 1;
    while (true) {
      TRY(pos, value(pos, depth));
      pos = space(t_, pos);
      if (pos >= t_.size()) return bad(pos, "unexpected end of the file");
      if (t_[pos] == ']') return pos + 1;
      if (t_[pos] != ',') return bad(pos, "expected ',' or ']' after an array element");
      pos = space(t_, pos + 1);
      if (pos < t_.size() && t_[pos] == ']') return bad(pos, "trailing comma before ']'");
    }
  }

  error::Result<std::size_t> object(std::size_t pos, int depth) const {
    pos = space(t_, pos + 1);
    if (pos < t_.size() && t_[pos] == '}') return pos + 1;
    while (true) {
      TRY(pos, key(pos));
      pos = space(t_, pos);
      if (pos >= t_.size() || t_[pos] != ':') return bad(pos, "expected ':' after the key");
      TRY(pos, value(space(t_, pos + 1), depth));
      pos = space(t_, pos);
      if (pos >= t_.size()) return bad(pos, "unexpected end of the file");
      if (t_[pos] == '}') return pos + 1;
      if (t_[pos] != ',') return bad(pos, "expected ',' or '}' after a member");
      pos = space(t_, pos + 1);
    }
  }

 public:
  // A member's key at `pos`, with the commonest slips named.
  error::Result<std::size_t> key(std::size_t pos, std::string* decoded = nullptr) const {
    if (pos < t_.size() && t_[pos] == '}') return bad(pos, "trailing comma before '}'");
    if (pos < t_.size() && t_[pos] == '/') return bad(pos, "comments are not allowed in JSON");
    if (pos < t_.size() && t_[pos] != '"')
      return bad(pos, "expected a member name in double quotes");
    return string(pos, decoded);
  }

 private:
  std::string_view t_;
  mutable std::optional<Problem> problem_;
};

// A file may start with a byte-order mark; it is kept in front of whatever the editor
// produces and is not part of the JSON text.
std::string_view without_bom(std::string_view text) {
  return text.substr(0, kBom.size()) == kBom ? text.substr(kBom.size()) : text;
}

error::AppError unparseable_at(std::string_view whole, std::size_t at, std::string_view what) {
  return error::AppError::make(ErrorKind::ConfigUnparseable, located(whole, at, what));
}

// The members of the object that `span` of `whole` holds (white space around it allowed),
// with positions in `whole`.
error::Result<std::vector<Field>> scan_members(const Scanner& scan, std::string_view whole,
                                               Span span) {
  std::string_view text = whole.substr(0, span.end);
  std::vector<Field> out;
  std::unordered_set<std::string> seen;
  std::size_t pos = space(text, span.begin);
  if (pos >= text.size()) return scan.bad(pos, "expected '{' but the text is empty");
  if (text[pos] != '{') return scan.bad(pos, "expected '{'");
  pos = space(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') {
    if (space(text, pos + 1) != text.size())
      return scan.bad(space(text, pos + 1), "text after the closing '}'");
    return out;
  }
  while (true) {
    if (pos >= text.size()) return scan.bad(pos, "unexpected end of the file");
    Field f;
    f.start = pos;
    TRY(pos, scan.key(pos, &f.key));
    if (!seen.insert(f.key).second) return scan.bad(f.start, "the same key appears twice");
    pos = space(text, pos);
    if (pos >= text.size() || text[pos] != ':') return scan.bad(pos, "expected ':' after the key");
    f.value = space(text, pos + 1);
    TRY(f.end, scan.value(f.value, 1));
    out.push_back(std::move(f));
    pos = space(text, out.back().end);
    if (pos >= text.size()) return scan.bad(pos, "unexpected end of the file");
    if (text[pos] == '}') {
      std::size_t after = space(text, pos + 1);
      if (after != text.size()) return scan.bad(after, "text after the closing '}'");
      return out;
    }
    if (text[pos] != ',') return scan.bad(pos, "expected ',' or '}' after a member");
    pos = space(text, pos + 1);
  }
}

// scan_members, with a failure told as its line, column and reason in the whole text.
error::Result<std::vector<Field>> members_of(std::string_view whole, Span span) {
  Scanner scan(whole.substr(0, span.end));
  auto members = scan_members(scan, whole, span);
  if (!members.ok() && scan.problem())
    return unparseable_at(whole, scan.problem()->at, scan.problem()->what);
  return members;
}

// The members of the "mcpServers" value at `span`, which must itself be an object.
error::Result<std::vector<Field>> servers_of(std::string_view whole, Span span) {
  if (span.begin < whole.size() && whole[span.begin] != '{')
    return unparseable_at(whole, span.begin, "\"mcpServers\" must be an object");
  return members_of(whole, span);
}

// Sets or removes member `key` of the object at `span` of `whole`; the whole new text.
error::Result<std::string> replace_in(std::string_view whole, Span span, std::string_view key,
                                      const std::optional<Json>& value) {
  TRY(auto members, members_of(whole, span));
  std::size_t at = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) at = i;
  }
  std::string out;
  if (value) {
    TRY(std::string rendered, compact(*value));
    if (at < members.size()) {
      const Field& f = members[at];
      out.reserve(whole.size() + rendered.size());
      out.append(whole.substr(0, f.value));
      out.append(rendered);
      out.append(whole.substr(f.end));
      return out;
    }
    TRY(std::string quotedKey, compact(Json(std::string(key))));
    std::string member = quotedKey + ": " + rendered;
    std::size_t insertAt = 0;
    std::string lead;
    if (members.empty()) {
      insertAt = space(whole, span.begin) + 1;  // just after "{"
      lead = "\n  ";
    } else {
      insertAt = members.back().end;
      lead = ",\n  ";
    }
    out.reserve(whole.size() + lead.size() + member.size());
    out.append(whole.substr(0, insertAt));
    out.append(lead);
    out.append(member);
    out.append(whole.substr(insertAt));
    return out;
  }

  if (at == members.size()) return std::string(whole);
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
  out.reserve(whole.size() - (cutTo - cutFrom));
  out.append(whole.substr(0, cutFrom));
  out.append(whole.substr(cutTo));
  return out;
}

}  // namespace

std::size_t space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

error::Result<std::vector<Field>> fields(std::string_view text) {
  return members_of(text, Span{0, text.size()});
}

error::Result<std::optional<Span>> object(std::string_view text) {
  std::size_t offset = text.size() - without_bom(text).size();
  TRY(auto members, members_of(text, Span{offset, text.size()}));
  for (const auto& f : members) {
    if (f.key == kServersKey) return std::optional<Span>(Span{f.value, f.end});
  }
  return std::optional<Span>();
}

error::Result<std::optional<Json>> entry(std::string_view text) {
  TRY(auto servers, object(text));
  if (!servers) return std::optional<Json>();
  TRY(auto members, servers_of(text, *servers));
  for (const auto& f : members) {
    if (f.key != kServerName) continue;
    Json parsed = Json::parse(text.substr(f.value, f.end - f.value), nullptr, false);
    // The scan accepted it, so only text that is not Unicode (a surrogate on its own) can
    // fail here; such an entry is not one we could compare or rewrite.
    if (parsed.is_discarded())
      return unparseable_at(text, f.value,
                            "the \"rudix-assistant\" entry holds text that is not Unicode");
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
  return replace_in(objectText, Span{0, objectText.size()}, key, value);
}

error::Result<std::string> edit(std::string_view text, const std::optional<Json>& entryValue) {
  TRY(auto servers, object(text));
  if (servers) {
    TRY_STATUS(servers_of(text, *servers));
    return replace_in(text, *servers, kServerName, entryValue);
  }
  if (!entryValue) return std::string(text);
  std::size_t offset = text.size() - without_bom(text).size();
  Json wrapper = Json::object();
  wrapper[std::string(kServerName)] = *entryValue;
  return replace_in(text, Span{offset, text.size()}, kServersKey, wrapper);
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

std::optional<std::size_t> utf8_error_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size() || !valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return std::nullopt;
}

std::string located(std::string_view text, std::size_t at, std::string_view what) {
  at = std::min(at, text.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  if (lineStart == 0 && text.substr(0, kBom.size()) == kBom && at >= kBom.size())
    lineStart = kBom.size();
  std::size_t column = 1;
  for (std::size_t i = lineStart; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;  // count characters
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
         std::string(what);
}

}  // namespace rudix::mcp
