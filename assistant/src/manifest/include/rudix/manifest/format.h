#pragma once
// The resource manifest's records, their JSON form and the digests that tie them to the
// shipped files. Shared by the application and by the build step that packs resources.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace rudix::manifest {

// One shipped file; `path` is relative to the manifest's folder.
struct Artifact {
  std::string path;
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits

  bool operator==(const Artifact&) const = default;
};

// A firmware image: a complete flash image written from `offset` (0 in every release).
struct Firmware : Artifact {
  std::string target;           // "iphone" or "android"
  std::string upstream_commit;  // 40 hex digits
  std::uint32_t offset = 0;

  bool operator==(const Firmware&) const = default;
};

struct ResourceManifest {
  bool mock = false;
  std::vector<Firmware> firmware;  // iPhone first
  Artifact cli;
  Artifact decoder;

  bool operator==(const ResourceManifest&) const = default;
};

// Keys in the fixed order: mock, firmware, cli, decoder; each artifact path, version,
// size, sha256, then a firmware's target, upstreamCommit, offset.
nlohmann::ordered_json to_json_value(const ResourceManifest& manifest);
// Unknown keys are ignored; a missing or mistyped key is an error.
base::Result<ResourceManifest> parse_manifest(std::string_view text);
// The file form: two-space indentation and a final line feed.
std::string manifest_text(const ResourceManifest& manifest);

// SHA-256 of data as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

// Size of every firmware image: a whole 8 MiB flash.
inline constexpr std::uint64_t kFirmwareImageSize = 8u * 1024 * 1024;

// A deterministic stand-in for a board image, for builds that are given no firmware. It
// is full size, begins with a text saying it is a test image and for which target, and
// is not something a board can boot.
std::string test_firmware_image(std::string_view target);
// The first bytes of every test image (followed by the target and a line feed).
inline constexpr std::string_view kTestImageLabel = "RUDIX TEST IMAGE - NOT BOARD FIRMWARE - target ";

}  // namespace rudix::manifest
