/*
 * Builds the diagnostics ZIP and the summary text inside it. An export checks and creates its
 * folder, claims a new file under a random name, gathers the saved progress and recent events, and
 * then streams both entries through libarchive into the open descriptor. Writer owns the
 * libarchive handle and Cleanup the half-written file, while the descriptor is closed by hand.
 * Success needs every step up to the final close, and only then is the file kept.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "rudix/diag/diag.h"
#include "rudix/paths/guard.h"
#include "rudix/state/local_state.h"

namespace rudix::diag {

namespace fs = std::filesystem;
using error::ErrorKind;

namespace {

constexpr mode_t kArchiveMode = 0600;
// The diagnostics folder is one users look into; the process mask decides its bits.
constexpr mode_t kDiagnosticsFolderMode = 0777;
constexpr mode_t kAssistantFolderMode = 0700;

error::AppError internal() {
  return error::fail(ErrorKind::Internal);
}

// Six random characters out of 62; the minus one leaves out the string's closing null. A byte of
// 200 gives 200 % 62 = 14, the letter "o". An empty result means the random source failed.
std::string random_part() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

// ZIP stores local "DOS" times; this is the earliest one, 1980-01-01 00:00:00, so no
// real time is recorded. libarchive converts from time_t through local time.
std::time_t earliest_zip_time() {
  std::tm tm{};
  // tm_year counts from 1900, so 80 is 1980. The -1 below lets mktime work out daylight saving for
  // the local zone.
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Deletes a half-written archive unless released.
class Cleanup {
 public:
  // An empty path stands for "released", so the destructor then deletes nothing.
  explicit Cleanup(fs::path path) : path_(std::move(path)) {}
  ~Cleanup() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Owns the libarchive handle, hence no copying: two owners would free it twice. Call open first,
// then add for each entry, then close; only open checks for a handle that could not be allocated.
class Writer {
 public:
  Writer() : a_(archive_write_new()) {}
  ~Writer() {
    if (a_) archive_write_free(a_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The descriptor is only borrowed; the caller still has to close it.
  bool open(int fd) {
    return a_ && archive_write_set_format_zip(a_) == ARCHIVE_OK &&
           archive_write_set_options(a_, "zip:compression=deflate,zip:compression-level=6") ==
               ARCHIVE_OK &&
           archive_write_open_fd(a_, fd) == ARCHIVE_OK;
  }

  bool add(const char* name, std::string_view data) {
    archive_entry* entry = archive_entry_new();
    if (!entry) return false;
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size goes into the header, so it must be set before the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(entry, earliest_zip_time(), 0);
    bool ok = archive_write_header(a_, entry) == ARCHIVE_OK;
    // Empty data is valid and skips the write, as for events.jsonl when there are no logs. A short
    // write counts as failure.
    ok = ok && (data.empty() || archive_write_data(a_, data.data(), data.size()) ==
                                    static_cast<la_ssize_t>(data.size()));
    archive_entry_free(entry);
    return ok;
  }

  // Closing writes the ZIP's central directory, so an archive is not complete until this has
  // succeeded.
  bool close() { return archive_write_close(a_) == ARCHIVE_OK; }

 private:
  archive* a_;
};

const char* platform_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

const char* architecture_name() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

}  // namespace

Build this_build(std::string app_version) {
  return Build{std::move(app_version), platform_name(), architecture_name()};
}

// Keys keep the order in which they are added. A phone or link not yet chosen becomes null, and
// completion is given as a yes or no, without its time.
std::string summary_text(const Build& build, bool simulated, const state::Progress& progress) {
  nlohmann::ordered_json j;
  j["appVersion"] = build.app_version;
  j["platform"] = build.platform;
  j["architecture"] = build.architecture;
  j["simulated"] = simulated;
  j["phone"] =
      progress.phone ? nlohmann::ordered_json(state::phone_name(*progress.phone)) : nullptr;
  j["link"] = progress.link ? nlohmann::ordered_json(state::link_name(*progress.link)) : nullptr;
  j["completed"] = progress.completed_at.has_value();
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& [step, mark] : progress.steps) {  // std::map keeps step order
    if (mark.done) steps.push_back(state::step_name(step));
  }
  j["completedSteps"] = std::move(steps);
  return j.dump(2);
}

error::Result<fs::path> export_archive(const fs::path& home, bool simulated, const Build& build) {
  TRY(fs::path folder, paths::checked(home, home / ".rudix-assistant" / "diagnostics"));
  // The parent is made first with its own mode; otherwise creating the diagnostics folder could
  // create it with the wider one.
  if (!base::makeDirs(folder.parent_path().string(), kAssistantFolderMode) ||
      !base::makeDirs(folder.string(), kDiagnosticsFolderMode))
    return internal();

  fs::path path;
  int fd = -1;
  // Another name is tried only when the chosen one is taken, up to eight times; any other open
  // error ends the export at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::string part = random_part();
    if (part.empty()) return internal();
    TRY(path, paths::checked(home, folder / ("rudix-diagnostics-" + part + ".zip")));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kArchiveMode);
    if (fd < 0 && errno != EEXIST) return internal();
  }
  if (fd < 0) return internal();
  // Set up only once O_EXCL has shown that this call created the file, so a failure can never
  // delete an archive that was there before.
  Cleanup cleanup(path);

  state::Progress progress = state::LocalState(home).load();
  auto events = recent_events(home);
  if (!events.ok()) {
    ::close(fd);
    return events.error();
  }
  std::string lines;
  for (const auto& e : *events) lines += event_line(e) + "\n";
  bool written = false;
  {
    // The writer is finished (or freed) before the descriptor is closed, so libarchive
    // never writes to a closed or reused descriptor.
    Writer zip;
    // The chain stops at the first failure, so later entries are not added to a broken archive.
    written = zip.open(fd) && zip.add("summary.json", summary_text(build, simulated, progress)) &&
              zip.add("events.jsonl", lines) && zip.close();
  }
  written = written && ::fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed; its own error also fails
  // the export.
  written = ::close(fd) == 0 && written;
  if (!written) return internal();
  cleanup.release();
  return path;
}

}  // namespace rudix::diag
