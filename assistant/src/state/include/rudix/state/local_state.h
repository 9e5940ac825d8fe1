#pragma once
// Saved wizard progress ("state.json") and the small daily event log, both under
// <home>/.rudix-assistant. There is no lock: saves are atomic renames and log lines
// single appends, so concurrent callers see whole files and whole lines.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "rudix/error/error.h"
#include "rudix/state/progress.h"

namespace rudix::state {

enum class LogEvent : std::uint8_t { Bootstrap, FlashDone, Pair };
std::string_view log_event_name(LogEvent event);  // "bootstrap", "flash_done", "pair"

// The only state file version this program reads and writes.
inline constexpr unsigned kSchemaVersion = 1;

using Clock = std::function<std::chrono::system_clock::time_point()>;

class LocalState {
 public:
  // `home` plays the user's home folder (the mock fixture folder in mock mode).
  // `clock` gives the current time for log lines, file dates and pruning.
  explicit LocalState(std::filesystem::path home, Clock clock = std::chrono::system_clock::now);

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path folder() const;      // <home>/.rudix-assistant
  std::filesystem::path state_file() const;  // <folder>/state.json
  std::filesystem::path logs_folder() const; // <folder>/logs

  // The saved progress; the empty progress when there is no usable state file (missing,
  // unreadable, damaged, another version, a bad timestamp, or behind a symbolic link).
  Progress load() const;

  // Replaces state.json atomically. A bad timestamp fails with "config_write_failed"
  // before anything is written; a refused path too; I/O failures are "internal".
  error::Status save(const Progress& progress) const;

  // Appends {"at":<unix seconds>,"event":...,"error":<kind name or null>} to today's
  // (UTC) "app-YYYY-MM-DD.log", after deleting log files last written 7 days ago or more.
  error::Status log(LogEvent event, std::optional<error::ErrorKind> kind = std::nullopt) const;

 private:
  std::filesystem::path home_;
  Clock clock_;
};

// The text of state.json: compact {"schemaVersion":1,"progress":{...}}.
std::string state_file_text(const Progress& progress);
// Reads a state file text; nothing when it is not a usable version-1 state.
std::optional<Progress> parse_state_file(std::string_view text);

// One event log line, with its line feed.
std::string log_line(std::chrono::system_clock::time_point at, LogEvent event,
                     std::optional<error::ErrorKind> kind);
// "app-YYYY-MM-DD.log" for the UTC day of `at`.
std::string log_file_name(std::chrono::system_clock::time_point at);

}  // namespace rudix::state
