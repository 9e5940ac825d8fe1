#pragma once
// The diagnostics archive a user can send to support: a summary of the assistant and of
// the wizard progress, and the recent lines of the event log. Nothing else of the
// user's is put in it (no paths, no names, no times beyond the logged event times).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rudix/error/error.h"
#include "rudix/state/progress.h"

namespace rudix::diag {

struct Event {
  std::int64_t at = 0;               // seconds since 1970
  std::string event;                 // a log event name
  std::optional<std::string> error;  // an error kind name

  bool operator==(const Event&) const = default;
};

// One event log line, either {"at","event","error"} or [at, event, error]; nothing for
// anything else (unknown error kinds included).
std::optional<Event> parse_event(std::string_view line);
// {"at":..,"event":..,"error":..} compact, without line feed.
std::string event_line(const Event& event);

// Events of the newest seven "app-*.log" files under <home>/.rudix-assistant/logs,
// oldest file first, unreadable lines skipped. A missing folder gives no events.
error::Result<std::vector<Event>> recent_events(const std::filesystem::path& home);

struct Build {
  std::string app_version;
  std::string platform;      // "linux", "macos"
  std::string architecture;  // "x86_64", "aarch64"
};
// The platform and processor this program was built for, with `app_version`.
Build this_build(std::string app_version);

// The "summary.json" text, pretty-printed with two-space indentation.
std::string summary_text(const Build& build, bool simulated, const state::Progress& progress);

// Writes <home>/.rudix-assistant/diagnostics/rudix-diagnostics-XXXXXX.zip with the two
// entries "summary.json" and "events.jsonl" and returns its path. A failed export
// leaves no file behind.
error::Result<std::filesystem::path> export_archive(const std::filesystem::path& home,
                                                    bool simulated, const Build& build);

}  // namespace rudix::diag
