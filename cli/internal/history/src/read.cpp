// Reading runs back: the folders, their records, and what they add up to.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/history/history.h"

namespace tapline::history {

using base::Error;
using base::Json;
using base::OrderedJson;
using base::Result;

namespace {

// Keeps an ID to one direct child of the runs folder: "a/b" fails because its base name is "b".
// Names with a leading dot are refused here just as IDs() leaves them out.
bool plainName(const std::string& id) {
  return !id.empty() && id != ".." && base::baseName(id) == id && id[0] != '.';
}

// A missing key or a value of another type reads as 0, because get() on a wrong type would throw
// and an edited line must not end the load.
double number(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0;
}

std::string text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<std::vector<std::string>> IDs(const std::string& runsDir) {
  std::vector<std::string> ids;
  DIR* d = ::opendir(runsDir.c_str());
  if (!d) {
    // No folder yet simply means no runs; other failures, such as a regular file in its place, are
    // reported.
    if (errno == ENOENT) return ids;
    return Error("open " + runsDir + ": " + base::errnoText(errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    if (::stat(base::joinPath(runsDir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    ids.push_back(std::move(name));
  }
  ::closedir(d);
  // IDs begin with year, month, day and time, so descending text order puts the newest first. A
  // longer name wins over its own prefix: "20260301-100000-2" comes before "20260301-100000".
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

Result<std::vector<Json>> Read(const std::string& runsDir, const std::string& id) {
  if (!plainName(id)) return Error("bad run id " + base::quote(id));
  std::string path = base::joinPath(base::joinPath(runsDir, id), kStepsFile);
  struct stat st;
  // A folder without a steps file is reported like an unknown run. Other stat failures fall
  // through to readFile, which gives its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return Error("no run " + id + " (see tapline history list)");
  TRY(auto body, base::readFile(path));
  std::vector<Json> records;
  size_t at = 0;
  while (at < body.size()) {
    size_t nl = body.find('\n', at);
    // A last line without a newline is still read; the next offset then lies past the end and
    // stops the loop.
    size_t end = nl == std::string::npos ? body.size() : nl;
    std::string_view line(body.data() + at, end - at);
    at = end + 1;
    // A damaged or overlong line costs only itself.
    if (line.size() > kLineLimit) continue;
    auto rec = base::parseJson(line);
    if (rec && rec->is_object()) records.push_back(std::move(*rec));
  }
  return records;
}

// Builds the run in one pass over the records in file order, which is what lets a step refer to
// the latest thumbnail before it.
Result<Run> Load(const std::string& runsDir, const std::string& id) {
  std::string want = id;
  if (want.empty() || want == "latest") {
    TRY(auto ids, IDs(runsDir));
    if (ids.empty()) return Error(kNoRuns);
    want = ids.front();
  }
  TRY(auto records, Read(runsDir, want));
  Run run;
  run.id = want;
  run.dir = base::absPath(base::joinPath(runsDir, want));
  run.start = startOf(want);
  std::string frame;
  for (const auto& rec : records) {
    run.last = std::max(run.last, number(rec, "t"));
    // Done before looking at the kind, so a record of another kind can supply the frame, and a
    // step that has its own uses that one.
    if (std::string f = text(rec, "frame"); !f.empty()) {
      frame = f;
      run.frames++;
    }
    std::string kind = text(rec, "kind");
    if (kind == "task") {
      run.task = text(rec, "task");
    } else if (kind == "step") {
      Step s;
      // Counts the steps kept, not the record's "n": if the first readable step has "n" 5, it is
      // still step 1.
      s.step = static_cast<long long>(run.steps.size()) + 1;
      s.t = number(rec, "t");
      s.error = text(rec, "error");
      s.frame = frame;
      s.action = Json::object();
      for (auto& [k, v] : rec.items())
        if (k != "n" && k != "t" && k != "kind" && k != "frame" && k != "error") s.action[k] = v;
      run.steps.push_back(std::move(s));
    }
  }
  return run;
}

bool Run::active(Time now) const {
  // The extra nanosecond absorbs rounding in the subtraction, so exactly 600 s is still active.
  // The same limit decides in Recorder::current() whether a record joins the run.
  return stamp(now) - last <= std::chrono::duration<double>(kIdle).count() + 1e-9;
}

// A closing action on the last step decides at once, however recent it is. Otherwise an error on
// that step counts as a failure only after the run has gone idle; until then the run is active.
std::string Run::Outcome(Time now) const {
  bool live = active(now);
  if (!steps.empty()) {
    std::string action = text(steps.back().action, "action");
    if (action == "done") return "done";
    if (action == "fail") return "failed";
    if (action == "stopped") return "stopped";
    if (!live) return steps.back().error.empty() ? "ended" : "failed";
  } else if (!live) {
    return "empty";
  }
  return "active";
}

// OrderedJson keeps insertion order, so the order of these assignments is the order in the output.
OrderedJson Step::ToJson() const {
  OrderedJson j;
  j["step"] = step;
  j["t"] = t;
  j["action"] = action;
  if (!error.empty()) j["error"] = error;
  if (!frame.empty()) j["frame"] = frame;
  return j;
}

OrderedJson Run::ToJson() const {
  OrderedJson j;
  j["id"] = id;
  j["dir"] = dir;
  if (!task.empty()) j["task"] = task;
  j["start"] = start;
  j["steps"] = OrderedJson::array();
  for (const auto& s : steps) j["steps"].push_back(s.ToJson());
  return j;
}

OrderedJson Summary::ToJson() const {
  OrderedJson j;
  j["id"] = id;
  j["start"] = start;
  j["steps"] = steps;
  j["screenshots"] = screenshots;
  j["outcome"] = outcome;
  if (!task.empty()) j["task"] = task;
  return j;
}

// The limit counts summaries, not folders tried, so a run that fails to load does not use up a
// place.
Result<std::vector<Summary>> List(const std::string& runsDir, size_t n, Time now) {
  TRY(auto ids, IDs(runsDir));
  std::vector<Summary> out;
  for (size_t i = 0; i < ids.size() && out.size() < n; i++) {
    auto run = Load(runsDir, ids[i]);
    if (!run.ok()) continue;
    // Positional initialisation: the values must follow the field order of Summary.
    Summary s{run->id,     run->start,        static_cast<long long>(run->steps.size()),
              run->frames, run->Outcome(now), run->task};
    // Only the newest run can still be going on: the recorder writes nowhere else.
    if (i > 0 && s.outcome == "active") s.outcome = "ended";
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tapline::history
