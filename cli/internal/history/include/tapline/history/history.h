#pragma once
// Runs: what was done on the phone and every screenshot looked at, one folder per
// run under the agent home's "runs" folder. Each run holds "steps.jsonl" (one
// record line per event, appended only) and a small JPEG per screenshot record.
// The daemon writes through one Recorder; the command line and the MCP server
// read the folders directly.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tapline/video/image.h"

namespace tapline::history {

inline constexpr const char* kRunsFolder = "runs";  // inside the agent home
inline constexpr const char* kStepsFile = "steps.jsonl";
inline constexpr size_t kKeepRuns = 100;  // older runs are deleted whole
inline constexpr auto kIdle =
    std::chrono::minutes(10);                   // a run ends after this long without records
inline constexpr size_t kListRuns = 30;         // "history list" and the history tool
inline constexpr size_t kLineLimit = 16 << 20;  // longest record line read back
inline constexpr int kThumbWidth = 480;
inline constexpr int kThumbQuality = 60;

inline constexpr const char* kNoRuns =
    "no runs yet: actions and screenshots are recorded as they happen";
inline constexpr const char* kUsage = "usage: tapline history list | show RUN | new";

using Time = std::chrono::system_clock::time_point;
using Now = std::function<Time()>;

// The record line: "n", "t" and "kind" first when present, then the other keys
// in byte order; ", " and ": " between items; no HTML escaping. No newline.
std::string marshal(const base::Json& record);

// Seconds since the Unix epoch with millisecond precision, as "t" holds them.
double stamp(Time t);

// A run's ID for a creation time: local YYYYMMDD-hhmmss.
std::string runID(Time t);
// "start" of a run: the first 15 characters of its ID as local time in RFC 3339
// with a numeric offset; empty when they do not parse.
std::string startOf(const std::string& id);

// A screenshot's thumbnail: at most 480 wide (approximate bilinear), the top
// ⌊band × height + 0.5⌋ rows painted black when band > 0, JPEG quality 60.
base::Result<std::string> Thumb(const video::Image& frame, double band);

class Recorder {
 public:
  std::string Dir;  // the runs folder
  Now Clock;        // empty: the system clock

  // Starts a new run now (record 1 is its "task"); the oldest runs beyond 100
  // are deleted. Returns the run ID.
  base::Result<std::string> New(const std::string& task);
  // Appends a record to the current run, starting one (with an empty task) when
  // the newest run is older than 10 minutes or there is none. With thumbnail
  // bytes the record gets "frame": "NNN.jpg".
  base::Status Write(const std::string& kind, const base::Json& fields,
                     const std::optional<std::string>& thumb = std::nullopt);

 private:
  struct Current {
    std::string dir;
    long long next = 0;  // number of the next record
  };
  Time now() const;
  base::Result<Current> start(const std::string& task);
  std::optional<Current> current();
  base::Status append(const Current& run, const std::string& kind, const base::Json& fields,
                      const std::optional<std::string>& thumb);
  void prune();

  std::mutex mu_;  // one writer at a time; guards the run folders this Recorder writes
};

// One step record of a run as readers see it.
struct Step {
  long long step = 0;  // 1-based among the run's step records
  double t = 0;
  base::Json action;  // every key of the record but n, t, kind, frame, error
  std::string error;
  std::string frame;  // the latest thumbnail at or before this step

  base::OrderedJson ToJson() const;  // "step","t","action","error"?,"frame"?
};

struct Run {
  std::string id;
  std::string dir;
  std::string task;
  std::string start;
  std::vector<Step> steps;
  long long frames = 0;  // records with a thumbnail
  double last = 0;       // the largest "t"

  bool active(Time now) const;
  // "done", "failed", "stopped", "ended", "empty" or "active".
  std::string Outcome(Time now) const;
  base::OrderedJson ToJson() const;  // "id","dir","task"?,"start","steps"
};

struct Summary {
  std::string id;
  std::string start;
  long long steps = 0;
  long long screenshots = 0;
  std::string outcome;
  std::string task;

  base::OrderedJson ToJson() const;  // "id","start","steps","screenshots","outcome","task"?
};

// Run IDs, newest first; a missing runs folder gives none.
base::Result<std::vector<std::string>> IDs(const std::string& runsDir);
// The records of one run in order; lines that are not JSON objects are skipped.
base::Result<std::vector<base::Json>> Read(const std::string& runsDir, const std::string& id);
// One run; "" or "latest" means the newest.
base::Result<Run> Load(const std::string& runsDir, const std::string& id);
// Summaries of the newest runs (at most n); runs that fail to load are skipped,
// and only the newest can be "active".
base::Result<std::vector<Summary>> List(const std::string& runsDir, size_t n,
                                        Time now = std::chrono::system_clock::now());

}  // namespace tapline::history
