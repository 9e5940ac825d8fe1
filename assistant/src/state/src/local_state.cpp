#include "rudix/state/local_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>

#include "base/files.h"
#include "rudix/paths/guard.h"

namespace rudix::state {

namespace fs = std::filesystem;
using error::AppError;
using error::ErrorKind;
using error::Status;

namespace {

constexpr const char* kFolderName = ".rudix-assistant";
constexpr const char* kStateFileName = "state.json";
constexpr const char* kLogsFolderName = "logs";
// Log files last written this long ago or earlier are deleted (seven days).
constexpr std::chrono::seconds kLogLifetime{604800};
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kStateFileMode = 0600;
// Before the process mask, as any ordinary log file.
constexpr mode_t kLogFileMode = 0666;

AppError internal() { return error::fail(ErrorKind::Internal); }

// ".tmp" + six random letters and digits: unpredictable, so nobody can plant a file
// or link under the name in advance; O_EXCL below refuses one anyway.
std::string temp_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
  return name;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int create_temp(const fs::path& folder, fs::path& tmp) {
  constexpr int kAttempts = 8;  // a collision of six random characters is rare
  for (int i = 0; i < kAttempts; ++i) {
    tmp = folder / temp_name();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStateFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// New temporary file in `folder`, written, synced, renamed over `target`. The target
// is touched only by the rename, so a failure leaves the old file as it was.
Status replace_file(const fs::path& folder, const fs::path& target, std::string_view data) {
  fs::path tmp;
  int fd = create_temp(folder, tmp);
  if (fd < 0) return internal();
  bool written = write_all(fd, data) && ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return internal();
  }
  // Make the rename itself durable; the data is already safe, so a failure here is moot.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return error::ok();
}

// A state file is a few hundred bytes; anything far larger is not ours.
constexpr off_t kMaxStateFileSize = 1 << 20;

// The state file's text, only when it is a regular file of sane size. Opening without
// blocking keeps a FIFO planted under the name from hanging start-up; O_NOFOLLOW closes
// the gap between the path guard's look and the open.
std::optional<std::string> read_state_text(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxStateFileSize) {
    std::string buf(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      text = std::move(buf);
    }
  }
  ::close(fd);
  return text;
}

Status make_folder(const fs::path& folder) {
  if (!base::makeDirs(folder.string(), kFolderMode)) return internal();
  return error::ok();
}

std::string utc_date(std::chrono::system_clock::time_point at) {
  auto day = std::chrono::floor<std::chrono::days>(at);
  std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

bool is_log_file_name(const std::string& name) {
  return name.size() >= 8 && name.starts_with("app-") && name.ends_with(".log");
}

// Deletes "app-*.log" regular files last written kLogLifetime ago or earlier. A file
// that vanishes meanwhile (another caller pruning at the same moment) is not a failure.
Status prune_logs(const fs::path& logs, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(logs, ec);
  if (ec) return internal();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_log_file_name(name)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return internal();
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future counts as fresh.
    if (now < written || now - written < kLogLifetime) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) return internal();
  }
  if (ec) return internal();
  return error::ok();
}

Status append_line(const fs::path& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return internal();
  // One write call per line keeps concurrent appends from interleaving.
  bool written = write_all(fd, line);
  bool closed = ::close(fd) == 0;
  if (!written || !closed) return internal();
  return error::ok();
}

}  // namespace

std::string_view log_event_name(LogEvent event) {
  static constexpr std::array<std::string_view, 3> kNames = {"bootstrap", "flash_done", "pair"};
  return kNames.at(static_cast<std::size_t>(event));
}

LocalState::LocalState(fs::path home, Clock clock) : home_(std::move(home)), clock_(std::move(clock)) {}

fs::path LocalState::folder() const { return home_ / kFolderName; }
fs::path LocalState::state_file() const { return folder() / kStateFileName; }
fs::path LocalState::logs_folder() const { return folder() / kLogsFolderName; }

Progress LocalState::load() const {
  auto file = paths::checked(home_, state_file());
  if (!file) return {};
  auto text = read_state_text(*file);
  if (!text) return {};
  return parse_state_file(*text).value_or(Progress{});
}

Status LocalState::save(const Progress& progress) const {
  if (!valid_timestamps(progress)) return error::fail(ErrorKind::ConfigWriteFailed);
  TRY(fs::path dir, paths::checked(home_, folder()));
  TRY_STATUS(make_folder(dir));
  TRY(fs::path target, paths::checked(home_, state_file()));
  return replace_file(dir, target, state_file_text(progress));
}

Status LocalState::log(LogEvent event, std::optional<ErrorKind> kind) const {
  TRY(fs::path dir, paths::checked(home_, logs_folder()));
  TRY_STATUS(make_folder(dir));
  auto now = clock_();
  TRY_STATUS(prune_logs(dir, now));
  TRY(fs::path file, paths::checked(home_, dir / log_file_name(now)));
  return append_line(file, log_line(now, event, kind));
}

std::string state_file_text(const Progress& progress) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schemaVersion"] = kSchemaVersion;
  j["progress"] = progress_to_json(progress);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Progress> parse_state_file(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto version = j.find("schemaVersion");
  auto body = j.find("progress");
  if (version == j.end() || body == j.end()) return std::nullopt;
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() != kSchemaVersion) return std::nullopt;
  auto progress = progress_from_json(*body);
  if (!progress || !valid_timestamps(*progress)) return std::nullopt;
  return std::move(progress).value();
}

std::string log_line(std::chrono::system_clock::time_point at, LogEvent event,
                     std::optional<ErrorKind> kind) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  j["event"] = std::string(log_event_name(event));
  j["error"] = kind ? nlohmann::ordered_json(error::kind_name(*kind)) : nullptr;
  return j.dump() + "\n";
}

std::string log_file_name(std::chrono::system_clock::time_point at) {
  return "app-" + utc_date(at) + ".log";
}

}  // namespace rudix::state
