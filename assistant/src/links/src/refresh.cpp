/*
 * Builds a fresh link table from the repository's REST API and stores it under the user's home.
 * refresh finds the newest commit on main, reads two README files at that commit, extracts a link
 * from each and puts them into a copy of the built-in table. Only a table that passes
 * checkpoint_valid reaches keep, which compares and writes under a file lock. Failures return
 * nothing, and one that comes before the final rename leaves the stored checkpoint as it was.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "rudix/links/links.h"
#include "rudix/paths/guard.h"

namespace rudix::links {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = ".rudix-assistant";
constexpr const char* kCheckpointName = "links.json";
constexpr const char* kLockName = "links.lock";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool is_commit_sha(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    // The cast matters because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Git's object id of a file: SHA-1 of "blob <size>\0" followed by the bytes.
std::string git_blob_sha1(std::string_view bytes) {
  std::string header = "blob " + std::to_string(bytes.size());
  // The NUL is part of what is hashed. For the bytes "abc" the input is "blob 3", a NUL, then
  // "abc".
  header.push_back('\0');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, including a null context, which EVP_MD_CTX_free accepts.
  // The empty string returned then cannot equal a 40-digit id, so resolve refuses the file.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, header.data(), header.size()) == 1 &&
            EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::optional<nlohmann::json> fetch_json(const Fetch& fetch, const std::string& url) {
  auto body = fetch(url);
  // The size is checked here as well because fetch may be any callable, not just the one from
  // https_fetch.
  if (!body || body->size() > kMaxAnswerBytes) return std::nullopt;
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The pointer refers into j and is valid only while j lives unchanged. Null for a non-object or an
// absent key lets callers walk nested members without exceptions.
const nlohmann::json* member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

struct Head {
  std::string sha;
  std::string date;
};

std::optional<Head> newest_commit(const Fetch& fetch, const Hosts& hosts) {
  auto list = fetch_json(fetch, hosts.api + "/commits?sha=main&per_page=1");
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  const auto& first = (*list)[0];
  const auto* sha = member(first, "sha");
  const auto* commit = member(first, "commit");
  const auto* committer = commit ? member(*commit, "committer") : nullptr;
  const auto* date = committer ? member(*committer, "date") : nullptr;
  if (!sha || !sha->is_string() || !date || !date->is_string()) return std::nullopt;
  Head head{sha->get<std::string>(), date->get<std::string>()};
  // Both values are checked before use: the sha goes into request URLs and the date becomes the
  // table's version.
  if (!is_commit_sha(head.sha) || !unix_seconds(head.date)) return std::nullopt;
  return head;
}

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string out;
  // Maps a byte onto the 62 characters; 200, for example, gives 200 % 62 = 14, the letter 'o'.
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

bool write_all(int fd, std::string_view data) {
  // write may take only part of the data, so the view shrinks by what was accepted until nothing
  // is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Temporary file beside the checkpoint, synced, renamed over it; removed on failure.
bool store(const fs::path& folder, const fs::path& checkpoint, const std::string& text) {
  std::string suffix = random_suffix();
  if (suffix.empty()) return false;
  fs::path tmp = folder / (".tmp" + suffix);
  // With O_EXCL a name that already exists makes the store fail instead of overwriting that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write; its own error also counts as
  // failure.
  ok = ::close(fd) == 0 && ok;
  // The temporary file is in the same folder, so the rename swaps it in atomically and a reader
  // sees either the old table or the new one, not a partial file.
  if (!ok || ::rename(tmp.c_str(), checkpoint.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. The new checkpoint is already in place by
  // now, so a failure here does not change the result.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Holds an exclusive lock on links.lock for its lifetime.
class FileLock {
 public:
  // Blocks until another holder lets go, and starts again when a signal interrupts the wait. After
  // any failure fd_ is -1, so callers must ask held() before relying on the lock.
  explicit FileLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode)) {
    if (fd_ < 0) return;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor a second time.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Checks the stored checkpoint and writes the new table when it moves forward.
std::optional<LinkManifest> keep(const fs::path& home, const LinkManifest& table,
                                 const Hosts& hosts) {
  auto folder = paths::checked(home, home / kFolderName);
  if (!folder) return std::nullopt;
  if (!base::makeDirs(folder->string(), kFolderMode)) return std::nullopt;
  auto lock_path = paths::checked(home, *folder / kLockName);
  auto checkpoint = paths::checked(home, *folder / kCheckpointName);
  if (!lock_path || !checkpoint) return std::nullopt;
  // Taken before the stored table is read, so that reading, comparing and writing form one step
  // between processes. Otherwise an older table could replace a newer one written in between.
  FileLock lock(*lock_path);
  if (!lock.held()) return std::nullopt;
  // A missing, damaged or invalid checkpoint gives nothing here and is simply replaced below.
  if (auto stored = read_checkpoint(*checkpoint, hosts)) {
    if (stored->version > table.version) return std::nullopt;  // never move backwards
    // updated_at is left out because equal versions already mean the same instant. The same
    // version with another source or other links is written.
    if (stored->version == table.version && stored->source == table.source &&
        stored->links == table.links)
      return table;
  }
  if (!store(*folder, *checkpoint, to_json(table).dump(2))) return std::nullopt;
  return table;
}

}  // namespace

// Returns a file's bytes as they were at the given commit. The answer must name the requested
// path, and the decoded content must match both its announced size and its Git object id.
std::optional<std::string> resolve(const Fetch& fetch, const std::string& commit,
                                   const std::string& path, const Hosts& hosts) {
  auto doc = fetch_json(fetch, hosts.api + "/contents/" + path + "?ref=" + commit);
  if (!doc) return std::nullopt;
  const auto* got_path = member(*doc, "path");
  const auto* encoding = member(*doc, "encoding");
  const auto* size = member(*doc, "size");
  const auto* sha = member(*doc, "sha");
  const auto* content = member(*doc, "content");
  if (!got_path || !got_path->is_string() || got_path->get<std::string>() != path)
    return std::nullopt;
  if (!encoding || !encoding->is_string() || encoding->get<std::string>() != "base64")
    return std::nullopt;
  if (!size || !size->is_number_unsigned() || size->get<std::uint64_t>() > kMaxAnswerBytes)
    return std::nullopt;
  if (!sha || !sha->is_string() || !is_commit_sha(sha->get_ref<const std::string&>()))
    return std::nullopt;
  if (!content || !content->is_string()) return std::nullopt;
  std::string encoded;
  for (char c : content->get_ref<const std::string&>()) {
    // The API breaks base64 into lines, so newlines are dropped before decoding.
    if (c != '\n') encoded += c;
  }
  auto bytes = base::base64Decode(encoded);
  if (!bytes || bytes->size() != size->get<std::uint64_t>()) return std::nullopt;
  // The API writes the id in lower case; compare without regard to case all the same.
  if (git_blob_sha1(*bytes) != base::toLower(sha->get_ref<const std::string&>()))
    return std::nullopt;
  if (!base::validUtf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<LinkManifest> refresh(const fs::path& home, const Fetch& fetch, const Hosts& hosts) {
  auto head = newest_commit(fetch, hosts);
  if (!head) return std::nullopt;
  // Both files are read at head->sha rather than at main, so a commit that lands between the
  // requests cannot mix two states.
  auto readme = resolve(fetch, head->sha, "README.md", hosts);
  auto iphone = readme ? iphone_link(*readme, hosts) : std::nullopt;
  if (!iphone) return std::nullopt;
  auto android_readme = resolve(fetch, head->sha, "android/README.md", hosts);
  auto android = android_readme ? android_link(*android_readme, hosts) : std::nullopt;
  if (!android) return std::nullopt;

  auto when = unix_seconds(head->date);
  // The range is checked before the cast to 32 bits below. A commit as old as the built-in table
  // is still accepted.
  if (!when || *when < 0 || *when > UINT32_MAX || *when < builtin().version) return std::nullopt;
  // Starting from the built-in table carries over the docs and source links, which
  // checkpoint_valid requires to be unchanged.
  LinkManifest table = builtin();
  table.links["iphone"] = *iphone;
  table.links["android"] = *android;
  table.version = static_cast<std::uint32_t>(*when);
  table.source = hosts.repository + "/tree/" + head->sha;
  table.updated_at = head->date;
  // read_checkpoint applies the same check, so a table that passes here is also accepted when it
  // is read back.
  if (!checkpoint_valid(table, hosts)) return std::nullopt;
  return keep(home, table, hosts);
}

}  // namespace rudix::links
