#include "rudix/manifest/manifest.h"

#include "base/files.h"
#include "embedded.h"

namespace rudix::manifest {

namespace {

error::AppError mismatch() { return error::fail(error::ErrorKind::ChecksumMismatch); }

std::filesystem::path manifest_folder(const std::filesystem::path& folder, Mode mode) {
  return mode == Mode::Mock ? folder / "mock" : folder;
}

}  // namespace

error::Result<std::string> read_verified(const Artifact& artifact, const std::filesystem::path& folder) {
  auto bytes = base::readFile((folder / artifact.path).string());
  if (!bytes) return mismatch();
  if (bytes->size() != artifact.size) return mismatch();
  // Exact text comparison: a digest written in upper case never matches.
  if (sha256_hex(*bytes) != artifact.sha256) return mismatch();
  return std::move(bytes).value();
}

error::Result<Resources> load_expecting(const std::filesystem::path& folder, Mode mode,
                                        std::string_view expected_text) {
  Resources out{manifest_folder(folder, mode), {}};
  auto text = base::readFile((out.folder / "manifest.json").string());
  if (!text) return mismatch();
  if (*text != expected_text) return mismatch();
  auto parsed = parse_manifest(*text);
  if (!parsed) return mismatch();
  if (parsed->mock != (mode == Mode::Mock)) return mismatch();
  out.manifest = std::move(parsed).value();
  for (const auto& firmware : out.manifest.firmware) TRY_STATUS(read_verified(firmware, out.folder));
  TRY_STATUS(read_verified(out.manifest.cli, out.folder));
  TRY_STATUS(read_verified(out.manifest.decoder, out.folder));
  return out;
}

error::Result<Resources> load(const std::filesystem::path& folder, Mode mode) {
  return load_expecting(folder, mode, builtin_manifest_text(mode));
}

std::string_view builtin_manifest_text(Mode mode) {
  return mode == Mode::Mock ? embedded::kMockManifest : embedded::kRealManifest;
}

std::string_view source_lock_text() { return embedded::kSourceLock; }

error::Result<std::string> cli_version_from_source_lock(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return error::fail(error::ErrorKind::Internal);
  auto it = j.find("cliVersion");
  if (it == j.end() || !it->is_string()) return error::fail(error::ErrorKind::Internal);
  return it->get<std::string>();
}

error::Result<std::string> shipped_cli_version() { return cli_version_from_source_lock(source_lock_text()); }

std::filesystem::path build_resources_folder() { return embedded::kBuildResourcesFolder; }

}  // namespace rudix::manifest
