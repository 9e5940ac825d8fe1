#include "rudix/mcp/toml_edit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

namespace rudix::mcp::toml {

namespace {

using error::ErrorKind;
using KeyPath = std::vector<std::string>;

error::AppError unparseable() {
  return error::fail(ErrorKind::ConfigUnparseable);
}

// ---------------------------------------------------------------------------------------
// Reading through toml++

// A document toml++ refuses is told with its line, column and reason, as Codex does.
error::AppError unparseable_at(const ::toml::source_position& at, std::string_view what) {
  return error::AppError::make(ErrorKind::ConfigUnparseable,
                               "line " + std::to_string(at.line) + ", column " +
                                   std::to_string(at.column) + ": " + std::string(what));
}

// A document toml++ refuses is told with its line, column and reason, as Codex does.
error::Result<::toml::table> parse(std::string_view text) {
  try {
    return ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    return unparseable_at(e.source().begin, e.description());
  }
}

Json node_json(const ::toml::node& node) {
  if (auto* t = node.as_table()) {
    Json out = Json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = node_json(v);
    return out;
  }
  if (auto* a = node.as_array()) {
    Json out = Json::array();
    for (const auto& v : *a) out.push_back(node_json(v));
    return out;
  }
  if (auto* s = node.as_string()) return Json(s->get());
  if (auto* i = node.as_integer()) return Json(i->get());
  if (auto* b = node.as_boolean()) return Json(b->get());
  if (auto* f = node.as_floating_point()) {
    double d = f->get();
    if (!std::isfinite(d)) {  // nan and infinity have no JSON number
      std::ostringstream os;
      os << *f;
      return Json(os.str());
    }
    return Json(d);
  }
  std::ostringstream os;  // date, time, date-time
  node.visit([&os](const auto& n) { os << n; });
  return Json(os.str());
}

// The servers table of a parsed document: none when absent, an error when not a table.
error::Result<const ::toml::table*> servers_of(const ::toml::table& doc) {
  const ::toml::node* n = doc.get(kServersTable);
  if (!n) return static_cast<const ::toml::table*>(nullptr);
  const ::toml::table* t = n->as_table();
  if (!t) return unparseable_at(n->source().begin, "mcp_servers must be a table");
  return t;
}

// ---------------------------------------------------------------------------------------
// Writing TOML text for our entry

bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string basic_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string key_text(std::string_view k) {
  return bare_key(k) ? std::string(k) : basic_string(k);
}

std::string path_text(const KeyPath& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += key_text(k);
  }
  return out;
}

error::Result<std::string> inline_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!valid_utf8(s)) return unparseable();
      return basic_string(s);
    }
    case Json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.dump();
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        TRY(std::string item, inline_value(v[i]));
        out += item;
      }
      return out + "]";
    }
    case Json::value_t::object: {
      if (v.empty()) return std::string("{}");
      std::string out = "{ ";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        if (!valid_utf8(it.key())) return unparseable();
        TRY(std::string item, inline_value(it.value()));
        out += key_text(it.key()) + " = " + item;
      }
      return out + " }";
    }
    default:
      return unparseable();  // null and binary have no TOML form
  }
}

// "[path]" with the plain members, then one sub-table per object member.
error::Result<std::string> table_text(const KeyPath& path, const Json& obj, std::string_view nl) {
  std::string out = "[" + path_text(path) + "]" + std::string(nl);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_object()) continue;
    if (!valid_utf8(it.key())) return unparseable();
    TRY(std::string v, inline_value(it.value()));
    out += key_text(it.key()) + " = " + v + std::string(nl);
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it.value().is_object()) continue;
    if (!valid_utf8(it.key())) return unparseable();
    KeyPath sub = path;
    sub.push_back(it.key());
    TRY(std::string t, table_text(sub, it.value(), nl));
    out += std::string(nl) + t;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Lexing the document into statements. The text has already been accepted by toml++, so
// the lexer only has to find boundaries; anything it does not understand is refused
// rather than guessed at.

struct Statement {
  enum Kind { Header, KeyValue } kind = KeyValue;
  std::size_t begin = 0;       // line start
  std::size_t end = 0;         // after the line terminator (or the end of the text)
  KeyPath path;                // header: the table; key/value: absolute key
  std::size_t valueBegin = 0;  // key/value only
  std::size_t valueEnd = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string_view t) : t_(t) {}

  error::Result<std::vector<Statement>> statements() {
    std::vector<Statement> out;
    KeyPath table;
    // A byte-order mark is not part of the first line's content.
    std::size_t p = t_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (p < t_.size()) {
      std::size_t lineStart = p;
      p = blanks(p);
      if (p >= t_.size()) break;
      if (t_[p] == '\n' || t_[p] == '\r' || t_[p] == '#') {
        TRY(p, line_end(p));
        continue;
      }
      Statement s;
      s.begin = lineStart;
      if (t_[p] == '[') {
        s.kind = Statement::Header;
        bool array = p + 1 < t_.size() && t_[p + 1] == '[';
        p += array ? 2 : 1;
        TRY(p, key(blanks(p), s.path));
        p = blanks(p);
        for (int i = 0; i < (array ? 2 : 1); ++i) {
          if (p >= t_.size() || t_[p] != ']') return unparseable();
          ++p;
        }
        table = s.path;
      } else {
        KeyPath k;
        TRY(p, key(p, k));
        p = blanks(p);
        if (p >= t_.size() || t_[p] != '=') return unparseable();
        s.valueBegin = blanks(p + 1);
        TRY(s.valueEnd, value(s.valueBegin, false));
        p = s.valueEnd;
        s.path = table;
        s.path.insert(s.path.end(), k.begin(), k.end());
      }
      TRY(p, line_end(p));
      s.end = p;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Members of the inline table whose "{" is at `p`: (first key, member start, value end).
  struct Member {
    std::string first;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  error::Result<std::vector<Member>> inline_members(std::size_t p, std::size_t& close) {
    std::vector<Member> out;
    if (p >= t_.size() || t_[p] != '{') return unparseable();
    p = blanks(p + 1);
    if (p < t_.size() && t_[p] == '}') {
      close = p;
      return out;
    }
    while (true) {
      Member m;
      m.begin = p;
      KeyPath k;
      TRY(p, key(p, k));
      p = blanks(p);
      if (p >= t_.size() || t_[p] != '=') return unparseable();
      TRY(m.end, value(blanks(p + 1), true));
      m.first = k.front();
      out.push_back(m);
      p = blanks(m.end);
      if (p >= t_.size()) return unparseable();
      if (t_[p] == '}') {
        close = p;
        return out;
      }
      if (t_[p] != ',') return unparseable();
      p = blanks(p + 1);
    }
  }

 private:
  std::size_t blanks(std::size_t p) const {
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t')) ++p;
    return p;
  }

  // After a statement: blanks, an optional comment, then a line end or the text's end.
  error::Result<std::size_t> line_end(std::size_t p) const {
    p = blanks(p);
    if (p < t_.size() && t_[p] == '#') {
      while (p < t_.size() && t_[p] != '\n') ++p;
    }
    if (p >= t_.size()) return p;
    if (t_[p] == '\n') return p + 1;
    if (t_[p] == '\r' && p + 1 < t_.size() && t_[p + 1] == '\n') return p + 2;
    if (t_[p] == '\r') {  // a comment may hold a bare CR only when toml++ allowed it
      return unparseable();
    }
    return unparseable();
  }

  error::Result<std::size_t> key(std::size_t p, KeyPath& out) const {
    while (true) {
      std::string part;
      if (p >= t_.size()) return unparseable();
      if (t_[p] == '"' || t_[p] == '\'') {
        std::size_t end = 0;
        TRY(end, quoted(p));
        if (t_[p] == '"') {
          TRY(part, decode_basic(t_.substr(p + 1, end - p - 2)));
        } else {
          part = std::string(t_.substr(p + 1, end - p - 2));
        }
        p = end;
      } else {
        std::size_t s = p;
        while (p < t_.size() && bare_key(t_.substr(p, 1))) ++p;
        if (p == s) return unparseable();
        part = std::string(t_.substr(s, p - s));
      }
      out.push_back(std::move(part));
      std::size_t q = blanks(p);
      if (q < t_.size() && t_[q] == '.') {
        p = blanks(q + 1);
        continue;
      }
      return p;
    }
  }

  // A single-line basic or literal string at `p`: position after its closing quote.
  error::Result<std::size_t> quoted(std::size_t p) const {
    char q = t_[p];
    ++p;
    while (p < t_.size() && t_[p] != '\n') {
      if (q == '"' && t_[p] == '\\') {
        p += 2;
        continue;
      }
      if (t_[p] == q) return p + 1;
      ++p;
    }
    return unparseable();
  }

  error::Result<std::size_t> multiline(std::size_t p) const {
    char q = t_[p];
    std::string_view delim = q == '"' ? "\"\"\"" : "'''";
    p += 3;
    while (p < t_.size()) {
      if (q == '"' && t_[p] == '\\') {
        p += 2;
        continue;
      }
      if (t_.substr(p, 3) == delim) {
        p += 3;
        // Up to two quotes right before the closing delimiter belong to the content.
        for (int i = 0; i < 2 && p < t_.size() && t_[p] == q; ++i) ++p;
        return p;
      }
      ++p;
    }
    return unparseable();
  }

  error::Result<std::size_t> string_at(std::size_t p) const {
    char q = t_[p];
    if (t_.substr(p, 3) == std::string(3, q)) return multiline(p);
    return quoted(p);
  }

  // One value; inside brackets a scalar also ends at ",", "]" or "}".
  error::Result<std::size_t> value(std::size_t p, bool nested) const {
    if (p >= t_.size()) return unparseable();
    char c = t_[p];
    if (c == '"' || c == '\'') return string_at(p);
    if (c == '[' || c == '{') return bracketed(p);
    std::size_t s = p;
    while (p < t_.size() && t_[p] != '\n' && t_[p] != '\r' && t_[p] != '#' &&
           !(nested && (t_[p] == ',' || t_[p] == ']' || t_[p] == '}')))
      ++p;
    while (p > s && (t_[p - 1] == ' ' || t_[p - 1] == '\t')) --p;
    if (p == s) return unparseable();
    return p;
  }

  error::Result<std::size_t> bracketed(std::size_t p) const {
    int depth = 0;
    while (p < t_.size()) {
      char c = t_[p];
      if (c == '"' || c == '\'') {
        TRY(p, string_at(p));
        continue;
      }
      if (c == '#') {
        while (p < t_.size() && t_[p] != '\n') ++p;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return unparseable();
  }

  static error::Result<std::string> decode_basic(std::string_view s) {
    // toml++ has accepted the document, so escapes are well formed; let it decode them.
    try {
      auto doc = ::toml::parse("k = \"" + std::string(s) + "\"");
      return std::string(doc["k"].value_or(std::string_view{}));
    } catch (const ::toml::parse_error&) {
      return unparseable();
    }
  }

  std::string_view t_;
};

bool starts_with(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

const KeyPath& entry_path() {
  static const KeyPath p{std::string(kServersTable), std::string(kServerName)};
  return p;
}

std::string_view line_ending(std::string_view text) {
  auto nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') return "\r\n";
  return "\n";
}

bool only_whitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Everything the document says apart from our entry, for comparing before and after.
Json without_entry(Json doc) {
  auto servers = doc.find(kServersTable);
  if (servers != doc.end() && servers->is_object()) {
    servers->erase(std::string(kServerName));
    if (servers->empty()) doc.erase(std::string(kServersTable));
  }
  return doc;
}

// The byte ranges (line-aligned) that define our entry, merged where only white space
// separates them.
error::Result<std::vector<Span>> entry_regions(std::string_view text,
                                               const std::vector<Statement>& stmts) {
  std::vector<Span> regions;
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    const Statement& s = stmts[i];
    if (!starts_with(s.path, entry_path())) continue;
    if (s.kind == Statement::Header) {
      std::size_t end = s.end;
      while (i + 1 < stmts.size() && stmts[i + 1].kind == Statement::KeyValue) end = stmts[++i].end;
      regions.push_back({s.begin, end});
    } else {
      regions.push_back({s.begin, s.end});
    }
  }
  std::vector<Span> merged;
  for (const Span& r : regions) {
    if (!merged.empty() &&
        only_whitespace(text.substr(merged.back().end, r.begin - merged.back().end))) {
      merged.back().end = r.end;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string cut(std::string_view text, const std::vector<Span>& regions) {
  std::string out;
  std::size_t at = 0;
  for (const Span& r : regions) {
    out.append(text.substr(at, r.begin - at));
    at = r.end;
  }
  out.append(text.substr(at));
  return out;
}

// A region that runs to the end of the text also takes the line break before it, which
// is the one an insertion at the end adds; so insert-then-remove gives back the input.
void take_break_before_end(std::string_view text, std::vector<Span>& regions) {
  if (regions.empty() || regions.back().end != text.size()) return;
  Span& last = regions.back();
  std::string_view before = text.substr(0, last.begin);
  if (before.ends_with("\r\n")) {
    last.begin -= 2;
  } else if (before.ends_with("\n")) {
    last.begin -= 1;
  }
}

std::string append_at_end(std::string_view text, std::string_view block, std::string_view nl) {
  std::string out(text);
  if (!out.empty()) out += nl;
  out += block;
  return out;
}

// mcp_servers written as an inline table at the top level: edit its members like the JSON
// editor does.
error::Result<std::string> edit_inline(std::string_view text, const Statement& servers,
                                       const std::optional<Json>& value) {
  Lexer lex(text);
  std::size_t close = 0;
  TRY(auto members, lex.inline_members(servers.valueBegin, close));
  std::vector<std::size_t> ours;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first == kServerName) ours.push_back(i);
  }
  // Dotted members (rudix-assistant.command = ...) would need merging; refuse them.
  if (ours.size() > 1) return unparseable();
  std::string rendered;
  if (value) {
    TRY(std::string v, inline_value(*value));
    rendered = key_text(kServerName) + " = " + v;
  }
  std::string out;
  if (!ours.empty()) {
    std::size_t i = ours.front();
    if (value) {
      out.append(text.substr(0, members[i].begin));
      out.append(rendered);
      out.append(text.substr(members[i].end));
      return out;
    }
    std::size_t from = members[i].begin, to = members[i].end;
    if (i + 1 < members.size()) {
      to = members[i + 1].begin;
    } else if (i > 0) {
      from = members[i - 1].end;
    }
    return std::string(text.substr(0, from)) + std::string(text.substr(to));
  }
  if (!value) return std::string(text);
  std::size_t at = members.empty() ? servers.valueBegin + 1 : members.back().end;
  std::string lead = members.empty() ? "" : ", ";
  return std::string(text.substr(0, at)) + lead + rendered + std::string(text.substr(at));
}

error::Result<std::string> splice(std::string_view text, const std::vector<Statement>& stmts,
                                  const std::optional<Json>& value) {
  std::string_view nl = line_ending(text);
  for (const Statement& s : stmts) {
    if (s.kind == Statement::KeyValue && s.path.size() == 1 && s.path[0] == kServersTable)
      return edit_inline(text, s, value);
  }
  TRY(auto regions, entry_regions(text, stmts));
  std::string block;
  if (value) {
    if (!value->is_object()) return unparseable();
    TRY(block, table_text(entry_path(), *value, nl));
  }
  // Replace in place when our entry starts with its own table header: the file keeps its
  // order and a re-apply of the same entry changes nothing.
  bool inPlace = false;
  if (value && !regions.empty()) {
    for (const Statement& s : stmts) {
      if (s.begin == regions.front().begin) inPlace = s.kind == Statement::Header;
    }
  }
  if (inPlace) {
    std::vector<Span> rest(regions.begin() + 1, regions.end());
    take_break_before_end(text, rest);
    std::string out(text.substr(0, regions.front().begin));
    out += block;
    std::size_t at = regions.front().end;
    for (const Span& r : rest) {
      out.append(text.substr(at, r.begin - at));
      at = r.end;
    }
    out.append(text.substr(at));
    return out;
  }
  if (!value) {
    if (regions.empty()) return std::string(text);
    take_break_before_end(text, regions);
    return cut(text, regions);
  }
  take_break_before_end(text, regions);
  return append_at_end(cut(text, regions), block, nl);
}

}  // namespace

error::Result<Json> to_json(std::string_view text) {
  TRY(auto doc, parse(text));
  return node_json(doc);
}

error::Result<std::optional<Json>> entry(std::string_view text) {
  TRY(auto doc, parse(text));
  TRY(const ::toml::table* servers, servers_of(doc));
  if (!servers) return std::optional<Json>();
  const ::toml::node* ours = servers->get(kServerName);
  if (!ours) return std::optional<Json>();
  return std::optional<Json>(node_json(*ours));
}

error::Result<std::string> edit(std::string_view text, const std::optional<Json>& value) {
  TRY(auto doc, parse(text));
  TRY(const ::toml::table* servers, servers_of(doc));
  if (!servers && !value) return std::string(text);
  Lexer lex(text);
  TRY(auto stmts, lex.statements());
  TRY(std::string out, splice(text, stmts, value));

  // Whatever the splice did, the result must read as the input with only our entry
  // changed; anything else is refused rather than written.
  TRY(auto after, parse(out));
  Json before = node_json(doc), now = node_json(after);
  if (!same_value(without_entry(before), without_entry(now))) return unparseable();
  auto nowServers = now.find(kServersTable);
  bool present = nowServers != now.end() && nowServers->contains(std::string(kServerName));
  if (value) {
    if (!present || !same_value((*nowServers)[std::string(kServerName)], *value))
      return unparseable();
  } else if (present) {
    return unparseable();
  }
  return out;
}

}  // namespace rudix::mcp::toml
