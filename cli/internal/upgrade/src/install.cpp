// Replacing the executable: download beside it, check the digest, unpack beside
// it, rename over it. Every temporary file lives in the target's own folder so
// that the final rename is atomic and a failure leaves the old program in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "libraries.h"
#include "tapline/libcrypto/libcrypto.h"
#include "tapline/upgrade/upgrade.h"

namespace tapline::upgrade {

namespace {

bool isPermission(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

InstallError osError(const std::string& what, int err) {
  return InstallError{base::Error(what + ": " + base::errnoText(err)), isPermission(err)};
}

InstallError plain(const base::Error& e) {
  return InstallError{e, false};
}

// The temporary files of an install in progress, for the interrupt handler: an
// interrupted program runs no destructors, and a half-downloaded release beside
// the executable would stay there. The handler uses only async-signal-safe
// calls, on fixed buffers written before the slot is marked in use.
class InterruptCleanup {
 public:
  // Removes the registered files on SIGINT and SIGTERM while this lives, then
  // lets the signal take its earlier course.
  InterruptCleanup() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignals; i++) ::sigaction(kCaught[i], &sa, &previous_[i]);
  }
  ~InterruptCleanup() {
    for (int i = 0; i < kSignals; i++) ::sigaction(kCaught[i], &previous_[i], nullptr);
  }
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  // The slot that holds path, or -1 when there is none free or it is too long.
  static int add(const std::string& path) {
    for (int i = 0; i < kSlots; i++) {
      if (inUse_[i] || path.size() >= sizeof paths_[i]) continue;
      std::memcpy(paths_[i], path.c_str(), path.size() + 1);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      inUse_[i] = 1;
      return i;
    }
    return -1;
  }
  static void drop(int slot) {
    if (slot >= 0) inUse_[slot] = 0;
  }

 private:
  static constexpr int kSlots = 4;
  static constexpr int kSignals = 2;
  static constexpr int kCaught[kSignals] = {SIGINT, SIGTERM};

  static void onSignal(int sig) {
    for (int i = 0; i < kSlots; i++)
      if (inUse_[i]) ::unlink(paths_[i]);
    for (int i = 0; i < kSignals; i++)
      if (kCaught[i] == sig) ::sigaction(sig, &previous_[i], nullptr);
    ::raise(sig);
  }

  static inline char paths_[kSlots][PATH_MAX];
  static inline volatile std::sig_atomic_t inUse_[kSlots];
  static inline struct sigaction previous_[kSignals];
};

// A temporary file removed when this goes out of scope (or the install is
// interrupted) unless kept.
class TempFile {
 public:
  static base::Result<TempFile, InstallError> create(const std::string& dir,
                                                     const std::string& prefix) {
    std::string pattern = base::joinPath(dir, prefix + "XXXXXX");
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return osError("create a file in " + dir, errno);
    return TempFile(pattern, fd);
  }
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), slot_(o.slot_) {
    o.fd_ = -1, o.path_.clear(), o.slot_ = -1;
  }
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    // Only now: an interrupt before the unlink above must still find the file.
    InterruptCleanup::drop(slot_);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the file stays until destruction or keep().
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  // After the rename: the name is the program's now.
  void keep() {
    InterruptCleanup::drop(slot_);
    slot_ = -1;
    path_.clear();
  }

 private:
  TempFile(std::string path, int fd)
      : path_(std::move(path)), fd_(fd), slot_(InterruptCleanup::add(path_)) {}
  std::string path_;
  int fd_;
  int slot_;
};

base::Status writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(base::errnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string hexDigest(const libcrypto::Api& c, EVP_MD_CTX* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  c.digest_final(md, out, &len);
  return base::hexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

}  // namespace

base::Status extract(const std::string& path, bool isZip, int outFd) {
  TRY(const ArchiveApi* api, archiveApi());
  std::unique_ptr<archive, decltype(api->read_free)> a(api->read_new(), api->read_free);
  if (!a) return base::Error("cannot read archives");
  if (isZip) {
    api->support_format_zip(a.get());
  } else {
    api->support_filter_gzip(a.get());
    api->support_format_tar(a.get());
  }
  constexpr size_t kBlock = 64 * 1024;
  if (api->open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK)
    return base::Error(std::string("archive: ") + api->error_string(a.get()));
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = api->next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return base::Error(std::string("archive: ") + api->error_string(a.get()));
    const char* name = api->entry_pathname(entry);
    std::string base = base::baseName(name ? name : "");
    if (api->entry_filetype(entry) != AE_IFREG || (base != "tapline" && base != "tapline.exe"))
      continue;
    int64_t copied = 0;
    char buf[kBlock];
    for (;;) {
      la_ssize_t n = api->read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return base::Error(std::string("archive: ") + api->error_string(a.get()));
      copied += n;
      // A cut-off program would install and then fail to start: refuse instead.
      if (copied > kMaxExecutable)
        return base::Error("the tapline binary in the archive is over 200 MiB");
      TRY_STATUS(writeAllFd(outFd, std::string_view(buf, static_cast<size_t>(n))));
    }
    return base::Ok();
  }
  return base::Error("no tapline binary in the archive");
}

base::Result<void, InstallError> Install(const base::Context& ctx, const std::string& url,
                                         const std::string& sha256, const std::string& target) {
  if (sha256.size() != 64)
    return plain(base::Error("versions.json has no sha256 for this download"));
  std::string dir = base::dirName(target);
  if (dir.empty()) dir = ".";
  // Before a download that would be of no use without it.
  if (auto unpacker = archiveApi(); !unpacker.ok()) return plain(unpacker.error());
  auto crypto = libcrypto::api();
  if (!crypto.ok()) return plain(crypto.error().wrap("cannot check the download's SHA-256"));
  const libcrypto::Api& c = **crypto;
  InterruptCleanup onInterrupt;

  TRY(TempFile download, TempFile::create(dir, ".tapline-download-"));
  Digest md(c.md_ctx_new(), c.md_ctx_free);
  if (!md || c.digest_init(md.get(), c.sha256(), nullptr) != 1)
    return plain(base::Error("cannot compute SHA-256"));
  auto got = httpGet(ctx, url, kMaxDownload, [&](std::string_view chunk) -> base::Status {
    c.digest_update(md.get(), chunk.data(), chunk.size());
    if (auto st = writeAllFd(download.fd(), chunk); !st.ok())
      return st.error().wrap("write " + download.path());
    return base::Ok();
  });
  if (!got.ok()) return plain(got.error());
  std::string digest = hexDigest(c, md.get());
  if (digest != base::toLower(sha256))
    return plain(base::Error("checksum mismatch (expected " + sha256 + ", got " + digest +
                             "): not installed"));

  TRY(TempFile fresh, TempFile::create(dir, ".tapline-new-"));
  bool zip = base::endsWith(base::toLower(url), ".zip");
  if (auto st = extract(download.path(), zip, fresh.fd()); !st.ok()) return plain(st.error());
  if (::fsync(fresh.fd()) != 0) return osError("write " + fresh.path(), errno);
  if (::fchmod(fresh.fd(), 0755) != 0) return osError("chmod " + fresh.path(), errno);
  if (fresh.close() != 0) return osError("write " + fresh.path(), errno);
  if (::rename(fresh.path().c_str(), target.c_str()) != 0)
    return osError("replace " + target, errno);
  fresh.keep();
  // The rename is durable only once the folder is.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tapline::upgrade
