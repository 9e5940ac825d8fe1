/*
 * Converts link tables to and from JSON, judges whether a table may be used, loads a stored one
 * and looks up single URLs in it. A stored file passes through the size limit, the JSON parser,
 * from_json and checkpoint_valid in that order, and a failure at one of them yields nothing.
 * from_json checks shape only; the rules on content live in checkpoint_valid. The built-in table
 * is the baseline for those rules: it sets the lowest version and the fixed links.
 */
#include "rudix/links/links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "rudix/state/progress.h"
#include "rudix_links_settings.h"

namespace rudix::links {

namespace {

using error::ErrorKind;

bool is_hex40(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> link_value(const LinkManifest& table, const std::string& id) {
  auto it = table.links.find(id);
  if (it == table.links.end()) return std::nullopt;
  return it->second;
}

// Reads two digits at `at` of an already validated date-time.
int two(std::string_view s, std::size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// A checkpoint is a few hundred bytes; anything beyond this is not ours.
constexpr off_t kMaxCheckpointBytes = 8192;

}  // namespace

const Hosts& default_hosts() {
  static const Hosts hosts{settings::kRepository, settings::kApi, settings::kTestflightHost, ""};
  return hosts;
}

nlohmann::ordered_json to_json(const LinkManifest& table) {
  nlohmann::ordered_json j;
  j["version"] = table.version;
  j["source"] = table.source;
  j["updatedAt"] = table.updated_at;
  nlohmann::ordered_json links = nlohmann::ordered_json::object();
  for (const auto& [id, url] : table.links) links[id] = url;  // std::map: sorted keys
  j["links"] = std::move(links);
  return j;
}

std::optional<LinkManifest> from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto version = j.find("version");
  auto source = j.find("source");
  auto updated = j.find("updatedAt");
  auto links = j.find("links");
  if (version == j.end() || source == j.end() || updated == j.end() || links == j.end())
    return std::nullopt;
  // A version of -1 fails here, because the parser stores negative numbers as signed.
  if (!version->is_number_unsigned() || !source->is_string() || !updated->is_string() ||
      !links->is_object())
    return std::nullopt;
  // Read as 64 bits first, so that 4294967296 is refused instead of wrapping to 0 in the cast
  // below.
  auto v = version->get<std::uint64_t>();
  if (v > UINT32_MAX) return std::nullopt;
  LinkManifest table;
  table.version = static_cast<std::uint32_t>(v);
  table.source = source->get<std::string>();
  table.updated_at = updated->get<std::string>();
  for (const auto& [id, url] : links->items()) {
    if (!url.is_string()) return std::nullopt;
    table.links[id] = url.get<std::string>();
  }
  return table;
}

const LinkManifest& builtin() {
  static const LinkManifest table = [] {
    // With exceptions off, bad JSON becomes a discarded value; that is not an object, so from_json
    // refuses it.
    auto parsed = nlohmann::json::parse(settings::kBuiltinTable, nullptr, false);
    auto read = from_json(parsed);
    // The build refuses a broken table (rudix_links_check_builtin), so this cannot happen
    // in a shipped program; stopping is better than showing a wrong link.
    if (!read) std::abort();
    return *read;
  }();
  return table;
}

std::optional<std::int64_t> unix_seconds(std::string_view s) {
  if (!state::is_rfc3339(s)) return std::nullopt;
  using namespace std::chrono;
  int year = std::atoi(std::string(s.substr(0, 4)).c_str());
  sys_days day = year_month_day{std::chrono::year{year}, month{static_cast<unsigned>(two(s, 5))},
                                std::chrono::day{static_cast<unsigned>(two(s, 8))}};
  std::int64_t secs = duration_cast<seconds>(day.time_since_epoch()).count() + two(s, 11) * 3600 +
                      two(s, 14) * 60 + two(s, 17);
  // Offset 19 is just past the seconds. In "2026-11-20T16:30:00.123+08:00" the fraction is skipped
  // up to the sign at 23, so the zone's hours are read at 24 and its minutes at 27.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  }
  if (s[pos] == '+' || s[pos] == '-') {
    std::int64_t offset = two(s, pos + 1) * 3600 + two(s, pos + 4) * 60;
    // A zone ahead of UTC shows a later clock, so its offset is subtracted: 16:30 at +08:00 is
    // 08:30 UTC.
    secs += s[pos] == '+' ? -offset : offset;
  }
  return secs;
}

bool checkpoint_valid(const LinkManifest& table, const Hosts& hosts) {
  const std::string tree = hosts.repository + "/tree/";
  // The prefix test must come first: substr throws when its start lies beyond the end of the
  // string.
  if (!table.source.starts_with(tree) ||
      !is_hex40(std::string_view(table.source).substr(tree.size())))
    return false;
  auto when = unix_seconds(table.updated_at);
  // The version is the Unix time of updated_at, and the two must agree. A version equal to the
  // built-in one passes, so the built-in table satisfies its own rule. Exactly four links,
  // together with the four ids checked below, leaves no room for an extra one.
  if (!when || table.version < builtin().version || table.links.size() != 4 ||
      *when != static_cast<std::int64_t>(table.version))
    return false;
  for (const char* fixed : {"docs", "source"}) {
    if (link_value(table, fixed) != link_value(builtin(), fixed)) return false;
  }
  auto iphone = link_value(table, "iphone");
  // Running the stored value through the extractor must return it unchanged, so text around the
  // link or a second link is refused.
  if (!iphone || iphone_link(*iphone, hosts) != iphone) return false;
  auto android = link_value(table, "android");
  const std::string tag = hosts.repository + "/releases/tag/android-app-";
  return android && android->starts_with(tag) &&
         valid_android_version(std::string_view(*android).substr(tag.size()));
}

std::optional<LinkManifest> read_checkpoint(const std::filesystem::path& path, const Hosts& hosts) {
  // Non-blocking and no-follow: a FIFO or link planted under the name is refused, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  // Asking the open descriptor rather than the path ensures that the file examined is the one read
  // below.
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxCheckpointBytes;
  if (usable) {
    // One byte above the limit gives growth away: 8192 bytes read are accepted, 8193 are not.
    text.resize(kMaxCheckpointBytes + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the normal end of the file; a negative count is a read error and spoils the
        // result.
        usable = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // The file may have grown after fstat.
    usable = usable && got <= static_cast<std::size_t>(kMaxCheckpointBytes);
  }
  ::close(fd);
  if (!usable) return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  auto table = from_json(parsed);
  if (!table || !checkpoint_valid(*table, hosts)) return std::nullopt;
  return table;
}

// Unknown ids, ids absent from the table and a differing expected URL all end in the same Internal
// error. A caller that passes no expected URL gets the table's value as it is.
error::Result<std::string> target(const LinkManifest& table, std::string_view id,
                                  std::optional<std::string_view> expected) {
  if (id != "docs" && id != "android" && id != "source" && id != "iphone")
    return error::fail(ErrorKind::Internal);
  auto url = link_value(table, std::string(id));
  if (!url || (expected && *expected != *url)) return error::fail(ErrorKind::Internal);
  return *url;
}

}  // namespace rudix::links
