// `tapline logs`: the daemon's log, the board's log, and one file for support
// that gathers both with the board's state, secrets taken out.

#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "command_flags.h"
#include "tapline/app/app.h"
#include "tapline/daemon/client.h"
#include "tapline/upgrade/upgrade.h"

#ifndef TAPLINE_SUPPORT_MAIL
// The guard lets a build set its own address through a compiler define.
#define TAPLINE_SUPPORT_MAIL "support@tapline.example"
#endif

namespace tapline::app {

namespace {

constexpr long long kOldLogLines = 500;
constexpr long long kLogLines = 2000;
constexpr mode_t kSupportFileMode = 0600;
// A secret found beside a field name is also removed wherever else it occurs,
// unless it is so short that doing so would blank ordinary words.
constexpr size_t kSpreadMin = 6;
// Holds no space, quote, comma, semicolon or brace, so textField takes the marker whole and
// blankValues can recognise it in text that was already redacted. Keep that true when changing it.
constexpr const char* kRemoved = "[removed]";

// The result must fit in 64 bytes with its terminator, because strftime leaves the buffer
// unspecified when it does not. The longer of the formats used here gives 24 characters, like
// 2026-12-15T10:04:05+0100.
std::string localStamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Local time in RFC 3339 form with the zone: 2026-12-15T10:04:05+01:00.
std::string rfc3339Now() {
  std::string s = localStamp("%Y-%m-%dT%H:%M:%S%z");
  // %z gives +0100, and the colon goes before the last two digits. The sign is checked because %z
  // may produce nothing where no zone is known; the stamp then stays as it is.
  if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-'))
    s.insert(s.size() - 2, ":");
  return s;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, so replacing a word that occurs in the marker
  // itself, such as "removed", still ends.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Field names whose values are secrets, in JSON ("pass":"...") and in key=value or
// key: value text. JSON inside JSON strings has its quotes escaped, hence \\?.
const std::regex& jsonField() {
  // Group 1 is the name up to the value's opening quote, group 2 the value, group 3 the closing
  // quote; blankValues relies on the value being group 2. Compiled once, as building a regex costs
  // far more than a lookup.
  static const std::regex re(
      R"re((\\?"(?:pass|password|passwd|passphrase|psk|key|secret|token|wifi_pass)\\?"\s*:\s*\\?")((?:[^"\\]|\\[^"])*)(\\?"))re",
      std::regex::icase);
  return re;
}
const std::regex& textField() {
  // The value ends at a space, quote, comma, semicolon or closing brace: in "psk=hunter22, ch=6"
  // only hunter22 goes. Here too the value must stay group 2.
  static const std::regex re(
      R"re(\b((?:pass|password|passwd|passphrase|psk|secret|token)\s*[=:]\s*)([^\s",;}]+))re",
      std::regex::icase);
  return re;
}
const std::regex& hexKey() {
  // The word boundaries demand a run of exactly 64 hex digits; longer or shorter runs are left
  // alone.
  static const std::regex re(R"re(\b[0-9A-Fa-f]{64}\b)re");
  return re;
}

// Replaces group 2 of every match with kRemoved, noting what it replaced.
std::string blankValues(const std::string& line, const std::regex& re,
                        std::set<std::string>& found) {
  // The result is built apart from line because last and the matches point into line. For
  // "pass=abc x", the first append copies "pass=", the marker follows, and the final append adds "
  // x".
  std::string out;
  auto last = line.cbegin();
  for (std::sregex_iterator it(line.begin(), line.end(), re), end; it != end; ++it) {
    const auto& m = *it;
    out.append(last, m[2].first);
    std::string value = m[2].str();
    // Keeping the marker out of found stops it from being treated as a secret later in
    // redactSecrets.
    if (!value.empty() && value != kRemoved) {
      found.insert(value);
      out += kRemoved;
    } else {
      out += value;
    }
    last = m[2].second;
  }
  out.append(last, line.cend());
  return out;
}

}  // namespace

// An unreadable file gives an empty text, the same as n of 0 or less, so a missing log does not
// stop a save.
std::string tail(const std::string& path, long long n) {
  auto text = base::readFile(path);
  if (!text.ok() || n <= 0) return "";
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < text->size(); i++)
    if ((*text)[i] == '\n') starts.push_back(i + 1);
  // starts holds one entry per piece, the empty piece after a final newline included.
  if (static_cast<long long>(starts.size()) <= n) return *text;
  // n counts the pieces described above: for "a\nb\nc\n" starts is {0, 2, 4, 6}, and n = 2 picks
  // starts[2] = 4, the text "c\n".
  return text->substr(starts[starts.size() - static_cast<size_t>(n)]);
}

// Works in two passes. The first blanks values by pattern, line by line, and collects them; the
// second removes the collected and the known secrets from the whole text. The second has to wait
// for the first, as a secret may occur bare some lines before the one that names it.
std::string redactSecrets(const std::string& text, const std::vector<std::string>& known) {
  std::set<std::string> found;
  std::string out;
  out.reserve(text.size());
  // Line by line: the expressions stay cheap and a value never spans lines.
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    // The newline stays with its line, so joining the pieces restores the text's line ends, also
    // when the last line has none.
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(from, end - from);
    line = blankValues(line, jsonField(), found);
    line = blankValues(line, textField(), found);
    // Runs last so that a 64-digit value beside a field name is collected first; blanked earlier,
    // it would reach the field patterns as the marker and not be sought elsewhere.
    line = std::regex_replace(line, hexKey(), kRemoved);
    out += line;
    from = end;
  }
  // Known keys count at any length; kSpreadMin holds back only the collected values, so a psk of 5
  // characters is blanked beside its name and nowhere else.
  std::set<std::string> everywhere(known.begin(), known.end());
  for (const auto& f : found)
    if (f.size() >= kSpreadMin) everywhere.insert(f);
  // Looks for each secret as stored, in lower case and in upper case, since hex may be printed
  // either way: aB12 is also found as ab12 and AB12.
  for (const auto& secret : everywhere) {
    replaceAll(out, secret, kRemoved);
    replaceAll(out, base::toLower(secret), kRemoved);
    std::string upper = secret;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    replaceAll(out, upper, kRemoved);
  }
  return out;
}

// Reads boards.<id>.key from config.json. A missing or malformed file, or an entry of another
// shape, yields fewer keys and no error, so logs can still be saved when the configuration is what
// is broken.
std::vector<std::string> storedKeys(const std::string& home) {
  std::vector<std::string> keys;
  auto text = base::readFile(base::joinPath(home, "config.json"));
  if (!text.ok()) return keys;
  auto j = base::parseJson(*text);
  if (!j || !j->is_object()) return keys;
  auto boards = j->find("boards");
  if (boards == j->end() || !boards->is_object()) return keys;
  for (const auto& [id, b] : boards->items()) {
    if (b.is_object() && b.contains("key") && b["key"].is_string()) {
      std::string key = b["key"].get<std::string>();
      if (!key.empty()) keys.push_back(key);
    }
  }
  return keys;
}

// A failed request becomes an "unavailable" line with its reason, so the file can be made with no
// board in reach.
std::string supportText(const std::string& version, const base::Result<std::string>& info,
                        const base::Result<std::string>& boardlog, const std::string& home) {
  std::string s = "tapline " + version + " on " + upgrade::OsName() + "/" + upgrade::ArchName() +
                  ", " + rfc3339Now() + "\n\n";
  s += "== board state ==\n";
  if (info.ok()) {
    s += *info;
    // back() needs a non-empty string; the heading guarantees one even if the reply is empty.
    if (s.back() != '\n') s += "\n";
  } else {
    s += "unavailable: " + info.error().message() + "\n";
  }
  s += "\n== board log ==\n";
  if (boardlog.ok()) {
    s += *boardlog;
  } else {
    s += "unavailable: " + boardlog.error().message() + "\n";
  }
  s += "\n== CLI log ==\n";
  std::string log = base::joinPath(home, daemon::kLogName);
  s += tail(base::joinPath(home, "daemon.1.log"), kOldLogLines);
  s += tail(log, kLogLines);
  // Redacting the joined text, not each section, lets a secret named in one section be removed
  // from the others too.
  return redactSecrets(s, storedKeys(home));
}

void logsFlags(base::FlagSet& fs) {
  fs.addBool("board", false, "the board's own log (firmware 0.2.3 or later)");
  fs.addBool("save", false, "write the CLI log, the board's log and state to one file");
  fs.addString("output", "", "file for --save (default: tapline-logs-<time>.txt here)");
  fs.addInt("lines", 50, "last lines of the CLI log to show");
}

int App::runLogs(const std::vector<std::string>& args) {
  auto fs = newFS();
  logsFlags(fs);
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  // --save is tested first, so it wins when --board is given as well.
  if (fs.boolean("save")) return runSaveLogs(fs.str("output"), fs.str("device"));
  if (fs.boolean("board")) return runBoardLog(fs.str("device"));
  std::string path = base::joinPath(home, daemon::kLogName);
  printLine(base::okEnvelope(base::Json{{"path", path}, {"log", tail(path, fs.integer("lines"))}}));
  return 0;
}

int App::runBoardLog(const std::string& device) {
  auto reply = client.Call(daemon::Request{.cmd = "boardlog", .device = device});
  if (!reply.ok()) return fail(reply.error().message());
  auto resp = daemon::Response::Decode(*reply);
  if (!resp.ok()) return fail("bad response from the daemon");
  if (resp->status != "ok") return fail(resp->error);
  return printLine(daemon::Response::Ok(resp->data.value_or(nullptr)).Encode());
}

// The board-log section: last reset, note and log, from the daemon's reply.
static base::Result<std::string> boardLogSection(const base::Result<std::string>& reply) {
  if (!reply.ok()) return reply.error();
  auto resp = daemon::Response::Decode(*reply);
  if (!resp.ok()) return base::Error("bad response from the daemon");
  if (resp->status != "ok") return base::Error(resp->error);
  // An ok reply may carry no data; an empty object then makes each str() lookup give an empty
  // string.
  const auto& d = resp->data ? *resp->data : base::OrderedJson::object();
  auto str = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return "last reset: " + str("crash") + "\n" + str("note") + str("log") + "\n";
}

int App::runSaveLogs(const std::string& output, const std::string& device) {
  auto info = client.Call(daemon::Request{.cmd = "info", .device = device});
  // Neither result is checked here: supportText writes the errors into the file.
  auto boardlog =
      boardLogSection(client.Call(daemon::Request{.cmd = "boardlog", .device = device}));
  std::string text = supportText(client.Version, info, boardlog, home);
  base::Result<std::string> saved = std::string();
  if (!output.empty()) {
    std::string path = base::absPath(output);
    auto st = base::writeFileAt(path, text, kSupportFileMode);
    saved = st.ok() ? base::Result<std::string>(path) : base::Result<std::string>(st.error());
  } else {
    // Two saves in one second keep both files (-1, -2 ...).
    saved = base::writeNewFile(base::absPath("tapline-logs-" + localStamp("%Y%m%d-%H%M%S")), ".txt",
                               text, kSupportFileMode);
  }
  if (!saved.ok()) return fail(saved.error().message());
  printLine(base::okEnvelope(
      base::Json{{"filePath", *saved},
                 {"message", std::string("send this file to ") + TAPLINE_SUPPORT_MAIL}}));
  return 0;
}

}  // namespace tapline::app
