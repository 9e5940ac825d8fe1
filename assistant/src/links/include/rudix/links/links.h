#pragma once
// The phone-app link table: where the user gets the iPhone and Android apps, the
// documentation and the source. A table is built in; `refresh` may replace it with a
// newer one read from the project's repository, and keeps that one as a checkpoint
// under <home>/.rudix-assistant. Refreshing is best effort: every failure simply gives
// nothing and the caller keeps the table it has.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rudix/error/error.h"

namespace rudix::links {

struct LinkManifest {
  std::uint32_t version = 0;  // Unix seconds of `updated_at`
  std::string source;         // <repository>/tree/<40 hex digits>
  std::string updated_at;     // the commit's committer date as the repository wrote it
  std::map<std::string, std::string> links;  // "android", "docs", "iphone", "source"

  bool operator==(const LinkManifest&) const = default;
};

// Where links come from and what they look like. The defaults are build settings; tests
// point `api` (and `ca_file`) at a local server.
struct Hosts {
  std::string repository;  // "https://github.com/<owner>/<name>"
  std::string api;         // the REST address of that repository
  std::string testflight;  // host name of the iPhone invitation links
  std::string ca_file;     // extra trusted certificates for `api` (empty: the system's)
};
const Hosts& default_hosts();

// {"version","source","updatedAt","links"} in this order.
nlohmann::ordered_json to_json(const LinkManifest& table);
// Reads the four keys with their types (nothing else is checked here).
std::optional<LinkManifest> from_json(const nlohmann::json& j);

// The table compiled into the program; it passes `checkpoint_valid`.
const LinkManifest& builtin();

// "1.2.3": three dot-separated parts of 1 to 5 ASCII digits.
bool valid_android_version(std::string_view text);
// The one iPhone invitation named in `text` (every piece with the invitation prefix must
// be well formed, and all of them the same link); nothing otherwise.
std::optional<std::string> iphone_link(std::string_view text, const Hosts& hosts = default_hosts());
// The Android release page of the one APK download named in `text`, by the same rules.
std::optional<std::string> android_link(std::string_view text,
                                        const Hosts& hosts = default_hosts());

// Whether a stored or freshly built table may be used (see links.cpp for the rules).
bool checkpoint_valid(const LinkManifest& table, const Hosts& hosts = default_hosts());
// The checkpoint at `path` when it is a regular file of at most 8 KiB holding a valid
// table; nothing otherwise.
std::optional<LinkManifest> read_checkpoint(const std::filesystem::path& path,
                                            const Hosts& hosts = default_hosts());

// Unix seconds of an RFC 3339 date-time; nothing when the text is not one.
std::optional<std::int64_t> unix_seconds(std::string_view rfc3339);

// Largest answer accepted from the repository (256 KiB).
inline constexpr std::size_t kMaxAnswerBytes = 262144;

// GET over HTTPS only: 2 s to connect, 4 s in all, at most kMaxAnswerBytes, no
// redirects. The body of a successful answer, or nothing.
using Fetch = std::function<std::optional<std::string>(const std::string& url)>;
Fetch https_fetch(const Hosts& hosts = default_hosts());

// A file of the repository at a commit, checked against its Git blob hash and read as
// UTF-8 text; nothing on any failure.
std::optional<std::string> resolve(const Fetch& fetch, const std::string& commit,
                                   const std::string& path, const Hosts& hosts = default_hosts());

// Reads the newest commit of "main" and its two README files, builds a table from them
// and stores it as <home>/.rudix-assistant/links.json unless the stored one is newer.
// The new table, or nothing (failures are not reported).
std::optional<LinkManifest> refresh(const std::filesystem::path& home, const Fetch& fetch,
                                    const Hosts& hosts = default_hosts());

// The URL of link `id` ("docs", "android", "source", "iphone") in `table`; when
// `expected` is given it must be exactly that URL. Otherwise kind "internal".
error::Result<std::string> target(const LinkManifest& table, std::string_view id,
                                  std::optional<std::string_view> expected = std::nullopt);

}  // namespace rudix::links
