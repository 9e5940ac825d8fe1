#pragma once
// Self-upgrade: the maker's version list, version order, and replacing the
// running executable with a downloaded release once its SHA-256 matched.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tapline::upgrade {

inline constexpr int64_t kMiB = 1024 * 1024;
// The version list is a few kilobytes; anything near this is not one.
inline constexpr int64_t kMaxIndex = 1 * kMiB;
// Releases are a few megabytes; the cap keeps a broken or hostile server from
// filling the disk next to the executable.
inline constexpr int64_t kMaxDownload = 200 * kMiB;
inline constexpr int64_t kMaxExecutable = 200 * kMiB;
// A server that does not even answer within this is not going to deliver.
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);
inline constexpr const char* kVersionsPath = "/cli/versions.json";

struct Asset {
  std::string URL;
  std::string SHA256;
};

struct Release {
  std::string Version;
  std::string Date;                     // informational only
  std::map<std::string, Asset> Assets;  // by platform key
};

struct Index {
  std::string Latest;
  std::vector<Release> Versions;
};

// This build's platform key: operating system and processor, "linux_amd64",
// "linux_arm64", "darwin_arm64" ...
std::string PlatformKey();
// The operating system and processor names of this build ("linux", "amd64").
std::string OsName();
std::string ArchName();

// Where the version list is: TAPLINE_VERSIONS_URL when set, else the built-in host
// with /cli/versions.json.
std::string VersionsURL();

struct Version {
  long long major = 0, minor = 0, patch = 0;
  std::string suffix;  // after the hyphen; empty when none
};
// [v]MAJOR.MINOR.PATCH[-SUFFIX]; nothing for anything else (development builds).
std::optional<Version> ParseVersion(std::string_view text);
// -1, 0 or 1; an unparsable version counts as 0.0.0.
int Compare(std::string_view a, std::string_view b);

// Decodes a version list (no size check of its own).
base::Result<Index> DecodeIndex(std::string_view body);
// Downloads and decodes the version list.
base::Result<Index> Fetch(const base::Context& ctx, const std::string& url);

// Why Install failed, so that the caller can word a rights problem for the user.
struct InstallError {
  base::Error error;
  bool permission = false;  // the target folder or file could not be written
};

// Downloads the archive at url, checks its SHA-256 against sha256, takes the
// tapline executable out of it and renames it over target. Nothing is replaced
// (and nothing downloaded is left behind) unless every step succeeded.
base::Result<void, InstallError> Install(const base::Context& ctx, const std::string& url,
                                         const std::string& sha256, const std::string& target);

// Copies the first regular file named tapline or tapline.exe (in any folder) from
// the archive at path (zip, else gzip-compressed tar) to outFd.
base::Status extract(const std::string& path, bool isZip, int outFd);

// HTTP GET of url into sink, at most limit bytes ("too large" error past it). The
// status must be 200. ctx's deadline bounds the whole transfer, and cancelling ctx
// stops it.
base::Status httpGet(const base::Context& ctx, const std::string& url, int64_t limit,
                     const std::function<base::Status(std::string_view)>& sink);
inline constexpr const char* kTooLarge = "download too large";

// The libraries that downloads (libcurl) and archives (libarchive) are read with.
// They are loaded on the first download or extraction, so that no other command
// pays for loading them; without them those two fail with a sentence that names
// the missing library.
struct LibraryFiles {
  std::string curl;
  std::string archive;
};
// This platform's file names of the interface versions this build was made against.
LibraryFiles DefaultLibraryFiles();
// Which files later downloads and extractions load (tests name a missing one).
void UseLibraryFiles(LibraryFiles files);

}  // namespace tapline::upgrade
