#pragma once
// The resources shipped with the assistant (firmware images, the agent CLI, the video
// decoder) are accepted only when their manifest is byte for byte the one this program
// was built with and every file has the size and SHA-256 that manifest names.

#include <filesystem>
#include <string>
#include <string_view>

#include "rudix/error/error.h"
#include "rudix/manifest/format.h"

namespace rudix::manifest {

enum class Mode { Real, Mock };

struct Resources {
  std::filesystem::path folder;  // where manifest.json was read: the resources folder or its "mock"
  ResourceManifest manifest;
};

// Reads <folder>/manifest.json (<folder>/mock/manifest.json in mock mode), requires it
// to equal the built-in text of that mode exactly, and verifies every artifact (firmware
// in order, then cli, then decoder). Every failure is "checksum_mismatch" with an empty
// detail.
error::Result<Resources> load(const std::filesystem::path& folder, Mode mode);

// The bytes of <folder>/<artifact.path>, only when their size and lowercase SHA-256
// match the artifact; else "checksum_mismatch" with an empty detail.
error::Result<std::string> read_verified(const Artifact& artifact, const std::filesystem::path& folder);

// The manifest texts and source-lock record compiled into this program by the build that
// packed the resources.
std::string_view builtin_manifest_text(Mode mode);
std::string_view source_lock_text();

// The agent CLI version the assistant ships (the source lock's `cliVersion`). A source
// lock that does not parse or lacks that string is a build fault: kind "internal".
error::Result<std::string> shipped_cli_version();
error::Result<std::string> cli_version_from_source_lock(std::string_view text);

// The resources folder packed by this build (for running from the build tree and tests).
std::filesystem::path build_resources_folder();

// The same load against a given expected text; the public load passes the built-in one.
error::Result<Resources> load_expecting(const std::filesystem::path& folder, Mode mode,
                                        std::string_view expected_text);

}  // namespace rudix::manifest
