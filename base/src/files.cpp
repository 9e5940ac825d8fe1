#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace base {

std::string errnoText(int err) { return std::strerror(err); }

static Status writeFileData(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

static void syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

Status writeFileVia(const std::string& path, const std::string& tmp, std::string_view data,
                    mode_t mode) {
  // Errors name the file the caller asked for: the temporary name means nothing
  // to whoever reads the message.
  auto failed = [&](const std::string& why) { return Error("write " + path + ": " + why); };
  // Never through a planted link: the temporary name is predictable.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failed(errnoText(errno));
  auto fail = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed(errnoText(err));
  };
  if (auto st = writeFileData(fd, data); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed(st.error().message());
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(errnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(errnoText(err));
  }
  syncDir(dirName(path));
  return Ok();
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
  return writeFileVia(path, tmp, data, mode);
}

// Writes into an existing special file (FIFO, terminal, device) as it is.
static Status writeInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error("write " + path + ": " + errnoText(errno));
  auto st = writeFileData(fd, data);
  ::close(fd);
  if (!st) return Error("write " + path + ": " + st.error().message());
  return Ok();
}

Status writeFileAt(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Error("write " + path + ": is a directory");
    return writeInPlace(path, data);
  }
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Replace what the link points to (following a chain of links, even to a
    // file that does not exist yet), in the target's folder; the link stays.
    namespace fs = std::filesystem;
    fs::path target = path;
    for (int hops = 0; fs::is_symlink(fs::symlink_status(target)); hops++) {
      std::error_code ec;
      fs::path next = fs::read_symlink(target, ec);
      if (ec || hops == 40)
        return Error("write " + path + ": " + (ec ? ec.message() : "too many links"));
      target = next.is_absolute() ? next : target.parent_path() / next;
    }
    auto st = writeFileAtomic(target.string(), data, mode);
    if (!st) return Error("write " + path + ": " + st.error().message());
    return Ok();
  }
  return writeFileAtomic(path, data, mode);
}

Result<std::string> writeNewFile(const std::string& stem, const std::string& ext,
                                 std::string_view data, mode_t mode) {
  constexpr int kMaxSuffix = 100000;  // a folder this full is a mistake, not a race
  for (int n = 0; n <= kMaxSuffix; n++) {
    std::string path = n == 0 ? stem + ext : stem + "-" + std::to_string(n) + ext;
    // O_EXCL claims the name: a concurrent writer gets EEXIST and moves on.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error("write " + path + ": " + errnoText(errno));
    }
    ::close(fd);
    // Filled through a rename, so that nobody sees half a file under the name.
    if (auto st = writeFileAtomic(path, data, mode); !st) {
      ::unlink(path.c_str());
      return st.error();
    }
    return path;
  }
  return Error("write " + stem + ext + ": no free name left");
}

// Reads at most limit + 1 bytes, so that a caller can tell "more than limit" from
// "exactly limit" without ever holding more.
static Result<std::string> readUpTo(const std::string& path, size_t limit,
                                    const std::string& tooLarge) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is known before a byte is read: a file over the limit is refused at once.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
      ::close(fd);
      return Error(tooLarge);
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    size_t want = limit - out.size() < sizeof buf ? limit - out.size() + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Devices, pipes and files that grow while read stop here, not at end of file.
    if (out.size() > limit) {
      ::close(fd);
      return Error(tooLarge);
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> readFile(const std::string& path) {
  return readUpTo(path, std::string().max_size() - 1, "");
}

Result<std::string> readFileAtMost(const std::string& path, size_t limit,
                                   const std::string& tooLarge) {
  return readUpTo(path, limit, tooLarge);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status checkOwnedByUs(const std::string& path, const std::string& what,
                      const std::string& remedy) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Ok();  // nothing there to trust or distrust
  if (st.st_uid == ::geteuid()) return Ok();
  return Error(what + " " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
               "); " + remedy);
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error("mkdir " + path + ": not a directory");
  }
  std::string parent = dirName(path);
  if (!parent.empty() && parent != path) TRY_STATUS(makeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Error("mkdir " + path + ": " + errnoText(errno));
  return Ok();
}

std::string dirName(const std::string& path) {
  auto i = path.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

std::string baseName(const std::string& path) {
  auto i = path.find_last_of('/');
  return i == std::string::npos ? path : path.substr(i + 1);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string absPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

}  // namespace base
