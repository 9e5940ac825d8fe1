/*
 * Supplies the facts for choosing a release: the platform this program was built for, the order of
 * version strings, and the published release list. Fetch collects the body through httpGet and
 * passes it to DecodeIndex, which builds each release from checked fields and accepts the list
 * only if its latest version parses. Compare uses the same parser, so what counts as a version is
 * decided in one place.
 */
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "tapline/upgrade/upgrade.h"

#ifndef TAPLINE_VERSIONS_HOST
#define TAPLINE_VERSIONS_HOST "https://downloads.tapline.example"
#endif

namespace tapline::upgrade {

std::string OsName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// This is the architecture compiled for, not the machine's own: an x86_64 build run under
// translation on an ARM machine still says amd64.
std::string ArchName() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

// Has the form of the asset keys in the release list, such as linux_amd64.
std::string PlatformKey() {
  return OsName() + "_" + ArchName();
}

std::string VersionsURL() {
  const char* env = std::getenv("TAPLINE_VERSIONS_URL");
  // An empty variable counts as unset. A set one replaces the whole address, path included.
  if (env && *env) return env;
  return std::string(TAPLINE_VERSIONS_HOST) + kVersionsPath;
}

// A non-negative decimal number of the whole text.
static std::optional<long long> number(std::string_view s) {
  // Eighteen digits are at most 10^18 - 1, below the long long limit of about 9.2 * 10^18, so the
  // parse cannot overflow. Signs fail the digit check, as in 1.2.+3.
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return base::parseInt(s);
}

std::optional<Version> ParseVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  Version v;
  // Cut at the first dash before splitting, so dots in the suffix are not counted: v1.2.3-beta.1
  // gives suffix beta.1 and the numbers 1, 2, 3.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.suffix = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  auto parts = base::split(text, ".");
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Text that does not parse counts as 0.0.0, so it ranks below any release from 0.0.1 up, and two
// such texts are equal.
int Compare(std::string_view a, std::string_view b) {
  Version x = ParseVersion(a).value_or(Version{});
  Version y = ParseVersion(b).value_or(Version{});
  auto order = [](long long p, long long q) { return p < q ? -1 : p > q ? 1 : 0; };
  if (int c = order(x.major, y.major)) return c;
  if (int c = order(x.minor, y.minor)) return c;
  if (int c = order(x.patch, y.patch)) return c;
  if (x.suffix == y.suffix) return 0;
  // A release outranks its own pre-releases.
  if (x.suffix.empty()) return 1;
  if (y.suffix.empty()) return -1;
  // Suffixes are ordered as text, so rc2 is above rc1.
  int c = x.suffix.compare(y.suffix);
  return c < 0 ? -1 : 1;
}

// A missing field and a null one both give an empty string; only a value of another type is an
// error.
static base::Result<std::string> stringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Error(std::string(key) + " is not a string");
  return it->get<std::string>();
}

static base::Result<Release> decodeRelease(const base::Json& j) {
  if (!j.is_object()) return base::Error("a release is not an object");
  Release r;
  TRY(r.Version, stringField(j, "version"));
  TRY(r.Date, stringField(j, "date"));
  auto assets = j.find("assets");
  if (assets == j.end() || assets->is_null()) return r;
  if (!assets->is_object()) return base::Error("assets is not an object");
  // One malformed asset fails its release and with it the whole list. An asset without url or
  // sha256 is kept, with those fields empty.
  for (const auto& [key, a] : assets->items()) {
    if (!a.is_object()) return base::Error("asset " + base::quote(key) + " is not an object");
    Asset asset;
    TRY(asset.URL, stringField(a, "url"));
    TRY(asset.SHA256, stringField(a, "sha256"));
    r.Assets[key] = asset;
  }
  return r;
}

base::Result<Index> DecodeIndex(std::string_view body) {
  std::string why;
  auto j = base::parseJson(body, &why);
  if (!j) return base::Error("versions.json: " + why);
  if (!j->is_object()) return base::Error("versions.json: not a JSON object");
  Index idx;
  auto latest = stringField(*j, "latest");
  if (!latest.ok()) return latest.error().wrap("versions.json");
  idx.Latest = *latest;
  if (auto vs = j->find("versions"); vs != j->end() && !vs->is_null()) {
    if (!vs->is_array()) return base::Error("versions.json: versions is not a list");
    for (const auto& item : *vs) {
      auto r = decodeRelease(item);
      if (!r.ok()) return r.error().wrap("versions.json");
      idx.Versions.push_back(std::move(*r));
    }
  }
  // A missing latest is caught here too, since it was read as an empty string.
  if (!ParseVersion(idx.Latest))
    return base::Error("versions.json: bad latest version " + base::quote(idx.Latest));
  return idx;
}

base::Result<Index> Fetch(const base::Context& ctx, const std::string& url) {
  std::string body;
  // Only the first megabyte is read: a longer body is cut there and then fails
  // to decode, as a truncated document must.
  auto st = httpGet(ctx, url, kMaxIndex, [&](std::string_view chunk) -> base::Status {
    body.append(chunk);
    return base::Ok();
  });
  // Other failures, such as HTTP 404, end here with nothing decoded.
  if (!st.ok() && !st.error().is(base::ErrorKind::kTooLarge)) return st.error();
  return DecodeIndex(body);
}

}  // namespace tapline::upgrade
