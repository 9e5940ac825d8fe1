/*
 * Reads the daily event logs under a home folder back into Event values, and turns one event into
 * a line of JSON. recent_events picks the files, loads them through read_head and hands each line
 * to parse_event, which leaves the type checks to from_values. A line that does not fit is
 * dropped, while a folder or file that cannot be read fails the whole call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "rudix/diag/diag.h"
#include "rudix/paths/guard.h"

namespace rudix::diag {

namespace fs = std::filesystem;
using error::ErrorKind;

namespace {

// The newest week of daily log files.
constexpr std::size_t kKeptFiles = 7;
// Each log file is read up to this size; a day of events is far smaller.
constexpr std::size_t kMaxLogBytes = 1048576;

std::optional<Event> from_values(const nlohmann::json& at, const nlohmann::json& event,
                                 const nlohmann::json& err) {
  // get would quietly turn 5.5 into 5, so the number type is checked first.
  if (!at.is_number_integer() || !event.is_string()) return std::nullopt;
  Event e{at.get<std::int64_t>(), event.get<std::string>(), std::nullopt};
  if (err.is_string()) {
    // Only the kind names the back end knows; anything else is not our line.
    if (!error::parse_kind(err.get_ref<const std::string&>())) return std::nullopt;
    e.error = err.get<std::string>();
  } else if (!err.is_null()) {
    return std::nullopt;
  }
  return e;
}

error::Result<std::string> read_head(const fs::path& path) {
  // O_NOFOLLOW refuses a symlink as the last part of the path, and O_NONBLOCK keeps open from
  // waiting should the name belong to a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return error::fail(ErrorKind::Internal);
  std::string text(kMaxLogBytes, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return error::fail(ErrorKind::Internal);
  text.resize(got);
  return text;
}

}  // namespace

std::optional<Event> parse_event(std::string_view line) {
  // With exceptions off, bad JSON yields a discarded value, neither object nor array, and so ends
  // at the last return.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object()) {
    auto at = j.find("at"), event = j.find("event"), err = j.find("error");
    if (at == j.end() || event == j.end() || err == j.end()) return std::nullopt;
    return from_values(*at, *event, *err);
  }
  if (j.is_array() && j.size() == 3) return from_values(j[0], j[1], j[2]);
  return std::nullopt;
}

std::string event_line(const Event& event) {
  nlohmann::ordered_json j;
  j["at"] = event.at;
  j["event"] = event.event;
  j["error"] = event.error ? nlohmann::ordered_json(*event.error) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

error::Result<std::vector<Event>> recent_events(const fs::path& home) {
  TRY(fs::path folder, paths::checked(home, home / ".rudix-assistant" / "logs"));
  std::error_code ec;
  // No log folder yet means no events, not a failure.
  if (!fs::exists(fs::symlink_status(folder, ec))) return std::vector<Event>{};
  std::vector<fs::path> files;
  fs::directory_iterator it(folder, ec);
  if (ec) return error::fail(ErrorKind::Internal);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("app-") || !name.ends_with(".log")) continue;
    if (it->symlink_status(ec).type() == fs::file_type::regular) files.push_back(it->path());
  }
  if (ec) return error::fail(ErrorKind::Internal);
  // All paths share one folder, so year-month-day names sort oldest first; of 9 files the first 2
  // are erased.
  std::sort(files.begin(), files.end());
  if (files.size() > kKeptFiles) files.erase(files.begin(), files.end() - kKeptFiles);

  std::vector<Event> events;
  for (const auto& file : files) {
    TRY(fs::path guarded, paths::checked(home, file));
    TRY(std::string text, read_head(guarded));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // The last line may lack its newline. For "a\nb" the lines are [0,1) and [2,3); start then
      // becomes 4, past the size of 3, and the loop ends.
      if (end == std::string::npos) end = text.size();
      if (auto e = parse_event(std::string_view(text).substr(start, end - start)))
        events.push_back(*e);
      start = end + 1;
    }
  }
  return events;
}

}  // namespace rudix::diag
