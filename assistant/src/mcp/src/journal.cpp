/*
 * Keeps an index with one record per client, archived copies of config files as they were, and the
 * file primitives under both. open takes an exclusive lock and loads the index; record, put_back
 * and forget change it in memory and then save it, while snapshot reads it without the lock. Index
 * and archives are written by atomic, which replaces a file only when it still holds the expected
 * bytes. prune thins the archives and moves a copy that a record still needs into the active
 * folder, where original looks second.
 */
#include "rudix/mcp/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/json.h"
#include "platform.h"
#include "rudix/paths/guard.h"

namespace rudix::mcp {

namespace {

using error::ErrorKind;

error::AppError journal_write_failed() {
  return error::fail(ErrorKind::ConfigWriteFailed);
}

constexpr std::string_view kLockName = ".index.lock";
constexpr std::string_view kIndexName = "index.json";
constexpr std::string_view kActiveName = "active";
constexpr int kStampDigits = 24;

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// write may take only part of the bytes, so the view is shortened until it is empty.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Syncing the folder makes a rename inside it durable, which syncing the file alone does not.
bool sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

// Builds .tmp plus six characters, each a random byte modulo 62: a byte of 200 gives index 14, the
// letter o. is_temp_name must recognise this form.
std::string temp_name() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[6];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The name only has to be unlikely to collide; O_EXCL catches the rest.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (unsigned char& b : raw) b = static_cast<unsigned char>(t >>= 5);
  }
  std::string out = ".tmp";
  for (unsigned char b : raw) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

bool is_temp_name(std::string_view name, std::string_view suffix) {
  constexpr std::size_t kRandom = 6;
  std::string_view prefix = ".tmp";
  if (name.size() != prefix.size() + kRandom + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(prefix.size() + kRandom) != suffix)
    return false;
  return std::all_of(name.begin() + prefix.size(), name.begin() + prefix.size() + kRandom,
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

namespace {

// mkdir for each missing component of `folder` below `home`, mode 0700.
error::Status make_folders(const fs::path& home, const fs::path& folder) {
  TRY(fs::path checkedFolder, paths::checked(home, folder));
  fs::path at = home;
  fs::path rel = checkedFolder.lexically_relative(home);
  for (const auto& part : rel) {
    at /= part;
    // An existing component is fine here; the lstat below then insists that it is a real folder
    // and not a link to one.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return journal_write_failed();
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return journal_write_failed();
  }
  return error::ok();
}

// Nanoseconds padded to 24 digits, so that sorting names by text sorts them by time, as prune
// relies on. 1700000000000000000 has 19 digits and gets five leading zeros.
std::string archive_stamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  char buf[kStampDigits + 1];
  std::snprintf(buf, sizeof buf, "%024lld", static_cast<long long>(ns));
  return buf;
}

bool is_archive_name(std::string_view name) {
  if (name.size() <= static_cast<std::size_t>(kStampDigits) || name[kStampDigits] != '-')
    return false;
  return std::all_of(name.begin(), name.begin() + kStampDigits,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Regular files in a folder; none when the folder does not exist.
error::Result<std::vector<std::string>> list_files(const fs::path& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return out;
    return journal_write_failed();
  }
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir promises no order; prune needs the oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Tells null from missing: null is a valid absent value, while a missing key or another type is an
// error. optional_text writes the null that this expects.
error::Result<std::optional<std::string>> read_optional_text(const Json& obj,
                                                             std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return journal_write_failed();
  if (it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return journal_write_failed();
  return std::optional<std::string>(it->get<std::string>());
}

error::Result<Record> parse_record(const Json& j) {
  if (!j.is_object()) return journal_write_failed();
  Record r;
  TRY(r.filename, read_optional_text(j, "filename"));
  TRY(r.original_sha, read_optional_text(j, "original_sha"));
  TRY(auto updated, read_optional_text(j, "updated_sha"));
  if (!updated) return journal_write_failed();
  r.updated_sha = *updated;
  TRY(r.preceding_sha, read_optional_text(j, "preceding_sha"));
  auto keep = j.find("keep_later_edits");
  if (keep == j.end() || !keep->is_boolean()) return journal_write_failed();
  r.keep_later_edits = keep->get<bool>();
  auto installed = j.find("installed_entry");
  if (installed == j.end()) return journal_write_failed();
  r.installed_entry = *installed;
  return r;
}

}  // namespace

bool Record::operator==(const Record& o) const {
  return filename == o.filename && original_sha == o.original_sha && updated_sha == o.updated_sha &&
         preceding_sha == o.preceding_sha && keep_later_edits == o.keep_later_edits &&
         same_value(installed_entry, o.installed_entry);
}

std::string index_text(const Index& index) {
  Json out = Json::object();
  for (const auto& [id, r] : index) {
    Json j = Json::object();
    j["filename"] = optional_text(r.filename);
    j["original_sha"] = optional_text(r.original_sha);
    j["updated_sha"] = r.updated_sha;
    j["preceding_sha"] = optional_text(r.preceding_sha);
    j["keep_later_edits"] = r.keep_later_edits;
    j["installed_entry"] = r.installed_entry;
    out[std::string(client_key(id))] = std::move(j);
  }
  // Entries are built from valid UTF-8 only; replace keeps a damaged one from throwing.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

// All or nothing: one unknown client key or malformed record rejects the index, so a later save
// cannot silently drop it.
error::Result<Index> parse_index(std::string_view text) {
  // Records copy their installed entry: nesting is bounded before anything is parsed.
  if (!base::checkJsonDepth(text).ok()) return journal_write_failed();
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return journal_write_failed();
  Index index;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto id = parse_client(it.key());
    if (!id) return journal_write_failed();
    TRY(Record r, parse_record(it.value()));
    index.emplace(*id, std::move(r));
  }
  return index;
}

// Returns an empty optional only when the path does not exist. A symbolic link as the last
// component, anything but a regular file and a failed read are errors, so callers can tell absent
// from unreadable.
error::Result<std::optional<std::string>> read_config(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return journal_write_failed();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return journal_write_failed();
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    // The stated size is only a first guess. A 100-byte file fills the buffer, which grows to 4196
    // so that the next read can report the end with 0; a file that grew is still read on.
    if (got == out.size()) out.resize(out.size() + 4096);
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return journal_write_failed();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}

// Replaces path with bytes only if it still holds expected; an empty expected means that path must
// not exist. The bytes are written and synced under a temporary name in the same folder, since
// rename works only within one file system, and a reader of path then sees either the old content
// or the new.
error::Status atomic(const fs::path& path, std::string_view bytes,
                     const std::optional<std::string>& expected) {
  fs::path folder = path.parent_path();
  if (folder.empty() || path.filename().empty()) return journal_write_failed();

  fs::path tmp;
  Fd fd(-1);
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    tmp = folder / (temp_name() + std::string(kTempMark));
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) return journal_write_failed();
  }
  if (fd.get() < 0) return journal_write_failed();

  auto fail = [&tmp]() {
    ::unlink(tmp.c_str());
    return journal_write_failed();
  };
  struct stat target;
  // A replaced file keeps its permission bits; without this it would end up with the temporary's
  // 0600.
  if (::lstat(path.c_str(), &target) == 0 && ::fchmod(fd.get(), target.st_mode & 07777) != 0)
    return fail();
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail();
  // Closed by hand to catch a late write error; release keeps the destructor from closing it
  // twice.
  if (::close(fd.release()) != 0) return fail();

  // The expected-content check as late as possible, right before the rename.
  auto now = read_config(path);
  if (!now.ok()) return fail();
  if (now->has_value()) {
    if (!expected || **now != *expected) return fail();
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail();
  } else {
    if (expected) return fail();
    // A plain rename would overwrite a file created since read_config looked; this one fails
    // instead.
    if (!platform::rename_no_replace(tmp, path)) return fail();
  }
  if (!sync_folder(folder)) return journal_write_failed();
  return error::ok();
}

// ---------------------------------------------------------------------------------------

error::Result<std::optional<std::string>> original(const fs::path& home, ClientId id,
                                                   const Record& record) {
  // No file name means that there was no file before the change, so a hash beside it is a
  // contradiction.
  if (!record.filename) {
    if (record.original_sha) return journal_write_failed();
    return std::optional<std::string>();
  }
  const std::string& name = *record.filename;
  // The name comes from the index on disk and must be a single component, or it could lead out of
  // the client's folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return journal_write_failed();
  fs::path folder = Journal::folder_of(home);
  TRY(fs::path inFolder, paths::checked(home, folder / client_key(id) / name));
  TRY(auto bytes, read_config(inFolder));
  // Not in the client's folder: prune may have moved it to the active one.
  if (!bytes) {
    TRY(fs::path inActive, paths::checked(home, folder / kActiveName / client_key(id) / name));
    TRY(bytes, read_config(inActive));
  }
  // The copy counts only if its digest matches the record, so a damaged or exchanged one is not
  // handed out.
  if (!bytes || !record.original_sha || digest(*bytes) != *record.original_sha)
    return journal_write_failed();
  return bytes;
}

fs::path Journal::folder_of(const fs::path& home) {
  return home / ".rudix-assistant" / "backups";
}

// Leaves -1 in the source so that just one Journal closes the descriptor and with it the lock.
Journal::Journal(Journal&& other) noexcept
    : home_(std::move(other.home_)),
      folder_(std::move(other.folder_)),
      indexBytes_(std::move(other.indexBytes_)),
      index_(std::move(other.index_)),
      lockFd_(std::exchange(other.lockFd_, -1)) {}

Journal::~Journal() {
  if (lockFd_ >= 0) ::close(lockFd_);  // closing releases the lock
}

error::Result<fs::path> Journal::guarded(const fs::path& p) const {
  return paths::checked(home_, p);
}

// Creates the folders and the lock file when missing, then waits as long as another holder has the
// lock. An early return drops j, whose destructor releases it.
error::Result<Journal> Journal::open(const fs::path& home) {
  Journal j;
  j.home_ = home;
  j.folder_ = folder_of(home);
  TRY_STATUS(make_folders(home, j.folder_));
  TRY(fs::path lockPath, j.guarded(j.folder_ / kLockName));
  j.lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (j.lockFd_ < 0) return journal_write_failed();
  while (::flock(j.lockFd_, LOCK_EX) != 0) {
    if (errno != EINTR) return journal_write_failed();
  }
  // Read only after the lock is held, so the index cannot be one that another holder is about to
  // replace.
  TRY(fs::path indexPath, j.guarded(j.folder_ / kIndexName));
  TRY(j.indexBytes_, read_config(indexPath));
  if (j.indexBytes_) {
    TRY(j.index_, parse_index(*j.indexBytes_));
  }
  return j;
}

// Takes no lock and creates nothing. Because save swaps the index in by rename, the read sees one
// whole version, perhaps an older one.
error::Result<Index> Journal::snapshot(const fs::path& home) {
  TRY(fs::path indexPath, paths::checked(home, folder_of(home) / kIndexName));
  TRY(auto bytes, read_config(indexPath));
  if (!bytes) return Index{};
  return parse_index(*bytes);
}

error::Status Journal::save() {
  TRY(fs::path indexPath, guarded(folder_ / kIndexName));
  std::string text = index_text(index_);
  // The file must still hold the bytes loaded or last saved, so a change made without the lock
  // makes the save fail. indexBytes_ then moves on for the next save.
  TRY_STATUS(atomic(indexPath, text, indexBytes_));
  indexBytes_ = std::move(text);
  return error::ok();
}

error::Result<std::optional<fs::path>> Journal::archive(ClientId id, const fs::path& configPath,
                                                        const std::optional<std::string>& content) {
  if (!content) return std::optional<fs::path>();
  fs::path clientFolder = folder_ / client_key(id);
  TRY_STATUS(make_folders(home_, clientFolder));
  TRY(fs::path target,
      guarded(clientFolder / (archive_stamp() + "-" + configPath.filename().string())));
  // An empty expected value makes a clash of names an error, so an archive is never overwritten.
  TRY_STATUS(atomic(target, *content, std::nullopt));
  return std::optional<fs::path>(target);
}

error::Result<std::optional<std::string>> Journal::original(ClientId id,
                                                            const Record& record) const {
  return mcp::original(home_, id, record);
}

// Archives before, then saves a record of the change, and returns the new archive's path if there
// was content. Archiving comes first so that the saved index does not name a copy not yet written.
error::Result<std::optional<fs::path>> Journal::record(ClientId id, const fs::path& configPath,
                                                       const std::optional<std::string>& before,
                                                       std::string_view after,
                                                       const Json& installed) {
  TRY(auto archived, archive(id, configPath, before));
  Record fresh;
  if (archived) fresh.filename = archived->filename().string();
  if (before) fresh.original_sha = digest(*before);
  fresh.updated_sha = digest(after);
  fresh.installed_entry = installed;

  auto old = index_.find(id);
  if (old != index_.end()) {
    TRY(auto current, client_entry(id, before));
    // The entry is still the one recorded, so this rewrites our own change and the older original
    // stays the one to return to, provided it is still intact. Otherwise the record starts afresh
    // from before.
    if (current && same_value(*current, old->second.installed_entry)) {
      TRY(auto intact, original(id, old->second));
      (void)intact;
      std::string beforeSha = before ? digest(*before) : std::string();
      fresh.filename = old->second.filename;
      fresh.original_sha = old->second.original_sha;
      fresh.preceding_sha = before ? std::optional<std::string>(beforeSha) : std::nullopt;
      // Set once the file differs from what the last change left. If that left hash A and before
      // hashes to B, the flag is set, and it stays set through later rewrites of the same entry.
      fresh.keep_later_edits =
          old->second.keep_later_edits || !before || old->second.updated_sha != beforeSha;
    }
  }
  index_[id] = std::move(fresh);
  TRY_STATUS(save());
  return archived;
}

error::Status Journal::put_back(ClientId id, const std::optional<Record>& record) {
  if (record) {
    index_[id] = *record;
  } else {
    index_.erase(id);
  }
  return save();
}

// Like open, but it does not wait and creates nothing. An empty result means either that no lock
// file exists or that another holder has the lock.
error::Result<std::optional<Journal>> Journal::open_if_free(const fs::path& home) {
  Journal j;
  j.home_ = home;
  j.folder_ = folder_of(home);
  TRY(fs::path lockPath, j.guarded(j.folder_ / kLockName));
  j.lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (j.lockFd_ < 0) {
    if (errno == ENOENT) return std::optional<Journal>();  // never used: nothing to sweep
    return journal_write_failed();
  }
  while (::flock(j.lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Journal>();
    if (errno != EINTR) return journal_write_failed();
  }
  TRY(fs::path indexPath, j.guarded(j.folder_ / kIndexName));
  TRY(j.indexBytes_, read_config(indexPath));
  if (j.indexBytes_) {
    TRY(j.index_, parse_index(*j.indexBytes_));
  }
  return std::optional<Journal>(std::move(j));
}

// Needs the exclusive lock, because the temporaries of a running writer have the same names.
error::Status Journal::sweep_temporaries() const {
  std::vector<fs::path> folders = {folder_};
  for (ClientId id : kAllClients) {
    folders.push_back(folder_ / client_key(id));
    folders.push_back(folder_ / kActiveName / client_key(id));
  }
  for (const auto& folder : folders) {
    TRY(fs::path checkedFolder, guarded(folder));
    TRY(auto names, list_files(checkedFolder));
    for (const auto& name : names) {
      if (!is_temp_name(name) && !is_temp_name(name, kTempMark)) continue;
      TRY(fs::path leftover, guarded(checkedFolder / name));
      std::error_code ec;
      fs::remove_all(leftover, ec);  // a scratch home is a folder; links are not followed
      if (ec) return journal_write_failed();
    }
  }
  return error::ok();
}

error::Status Journal::forget(ClientId id) {
  index_.erase(id);
  return save();
}

// Unlinks the oldest archives beyond kKeptCopies, except the one the record names, which moves to
// the active folder. The index must be settled before the call, since without a record no old copy
// is protected.
error::Status Journal::prune(ClientId id) {
  fs::path clientFolder = folder_ / client_key(id);
  TRY(fs::path checkedFolder, guarded(clientFolder));
  TRY(auto names, list_files(checkedFolder));
  std::vector<std::string> copies;
  for (auto& n : names) {
    if (is_archive_name(n)) copies.push_back(n);
  }
  std::optional<std::string> keep;
  if (auto it = index_.find(id); it != index_.end()) keep = it->second.filename;

  fs::path activeFolder = folder_ / kActiveName / client_key(id);
  if (copies.size() > kKeptCopies) {
    // Names are sorted oldest first. If the limit were 5, seven copies would give indexes 0 and 1.
    // The size test above keeps the unsigned subtraction from wrapping.
    for (std::size_t i = 0; i < copies.size() - kKeptCopies; ++i) {
      TRY(fs::path old, guarded(clientFolder / copies[i]));
      if (keep && copies[i] == *keep) {
        TRY_STATUS(make_folders(home_, activeFolder));
        TRY(fs::path moved, guarded(activeFolder / copies[i]));
        if (::rename(old.c_str(), moved.c_str()) != 0) return journal_write_failed();
      } else if (::unlink(old.c_str()) != 0) {
        return journal_write_failed();
      }
    }
  }
  TRY(fs::path checkedActive, guarded(activeFolder));
  TRY(auto active, list_files(checkedActive));
  for (const auto& n : active) {
    // Active copies that the record does not name are removed; after forget that is all of them.
    if (keep && n == *keep) continue;
    TRY(fs::path stale, guarded(activeFolder / n));
    if (::unlink(stale.c_str()) != 0) return journal_write_failed();
  }
  return error::ok();
}

}  // namespace rudix::mcp
