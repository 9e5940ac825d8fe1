#include "rudix/manifest/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "embedded.h"

namespace rudix::manifest {

namespace {

error::AppError mismatch() { return error::fail(error::ErrorKind::ChecksumMismatch); }

// Whole-file read into a buffer sized from fstat up front: the images are 8 MiB and are
// read at every start-up and flash, so growing a string chunk by chunk is a real cost.
// Nothing when the file cannot be opened or read, or is not a regular file.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO in place of a file is refused rather than waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // One spare byte: a file that grew since fstat is still read whole (and then fails
  // its size check) without copying the buffer in the common case.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return out;
}

std::filesystem::path manifest_folder(const std::filesystem::path& folder, Mode mode) {
  return mode == Mode::Mock ? folder / "mock" : folder;
}

}  // namespace

error::Result<std::string> read_verified(const Artifact& artifact, const std::filesystem::path& folder) {
  auto bytes = read_whole(folder / artifact.path);
  if (!bytes) return mismatch();
  if (bytes->size() != artifact.size) return mismatch();
  // Exact text comparison: a digest written in upper case never matches.
  if (sha256_hex(*bytes) != artifact.sha256) return mismatch();
  return std::move(*bytes);
}

error::Result<Resources> load_expecting(const std::filesystem::path& folder, Mode mode,
                                        std::string_view expected_text) {
  Resources out{manifest_folder(folder, mode), {}};
  auto text = read_whole(out.folder / "manifest.json");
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
