// Writing runs. Only the Recorder appends in its process; the newest run folder
// on disk is the one state it has, so a "history new" from another process is
// joined by the next record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/history/history.h"

namespace tapline::history {

using base::Error;
using base::Json;
using base::Result;
using base::Status;

namespace {

// The caller's flag picks the behaviour: O_TRUNC replaces a thumbnail, O_APPEND adds a record
// line. The mode 0600 applies only when the file is created.
Status writeNew(const std::string& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return Error("open " + path + ": " + base::errnoText(errno));
  // One write call: appends of one line from two processes do not interleave.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error("write " + path + ": " + base::errnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + base::errnoText(errno));
  return base::Ok();
}

// Trimming first drops the final newline, which would otherwise make the last line empty: "a\nb\n"
// gives "b".
std::string lastLine(const std::string& text) {
  std::string trimmed = base::trimSpace(text);
  auto nl = trimmed.find_last_of('\n');
  return base::trimSpace(nl == std::string::npos ? trimmed : trimmed.substr(nl + 1));
}

}  // namespace

Time Recorder::now() const {
  return Clock ? Clock() : std::chrono::system_clock::now();
}

Result<std::string> Recorder::New(const std::string& task) {
  std::lock_guard lk(mu_);
  TRY(auto run, start(task));
  return base::baseName(run.dir);
}

// Finding the run and appending to it share one lock, so two threads cannot take the same record
// number. The private methods do not lock, as the mutex is not recursive.
Status Recorder::Write(const std::string& kind, const Json& fields,
                       const std::optional<std::string>& thumb) {
  std::lock_guard lk(mu_);
  auto run = current();
  if (!run) {
    TRY(auto started, start(""));
    run = started;
  }
  return append(*run, kind, fields, thumb);
}

Result<Recorder::Current> Recorder::start(const std::string& task) {
  TRY_STATUS(base::makeDirs(Dir, 0700));
  std::string id = runID(now());
  std::string dir;
  // A successful mkdir claims the name, even against another process; a taken one leads to "-2",
  // then "-3".
  for (int n = 1;; n++) {
    std::string name = n == 1 ? id : id + "-" + std::to_string(n);
    dir = base::joinPath(Dir, name);
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return Error("mkdir " + dir + ": " + base::errnoText(errno));
  }
  Current run{dir, 1};
  TRY_STATUS(append(run, "task", Json{{"task", task}, {"source", "cli"}}, std::nullopt));
  // append() does not advance the number, so the caller's next record is set here, after the task
  // took 1.
  run.next = 2;
  prune();
  return run;
}

// Without a readable last record there is no age to judge, so the result is empty and Write starts
// a new run.
std::optional<Recorder::Current> Recorder::current() {
  auto ids = IDs(Dir);
  if (!ids.ok() || ids->empty()) return std::nullopt;
  std::string dir = base::joinPath(Dir, ids->front());
  auto text = base::readFile(base::joinPath(dir, kStepsFile));
  if (!text.ok()) return std::nullopt;
  auto last = base::parseJson(lastLine(*text));
  if (!last || !last->is_object()) return std::nullopt;
  auto t = last->find("t");
  if (t == last->end() || !t->is_number()) return std::nullopt;
  double age = stamp(now()) - t->get<double>();
  // Exactly ten minutes still counts: the limit is 600 s plus a nanosecond.
  if (age > std::chrono::duration<double>(kIdle).count() + 1e-9) return std::nullopt;
  // Counts lines rather than trusting "n", so a damaged line keeps its number: two lines make the
  // next record 3.
  long long lines = static_cast<long long>(std::count(text->begin(), text->end(), '\n'));
  return Current{dir, lines + 1};
}

Status Recorder::append(const Current& run, const std::string& kind, const Json& fields,
                        const std::optional<std::string>& thumb) {
  Json record = fields.is_object() ? fields : Json::object();
  // Set after copying the fields, so the recorder's values replace a caller's keys of the same
  // name.
  record["n"] = run.next;
  record["kind"] = kind;
  record["t"] = stamp(now());
  if (thumb) {
    char name[32];
    std::snprintf(name, sizeof name, "%03lld.jpg", run.next);
    // Written before the record, so a failure here leaves no line naming a missing picture.
    TRY_STATUS(writeNew(base::joinPath(run.dir, name), *thumb, O_TRUNC));
    record["frame"] = name;
  }
  return writeNew(base::joinPath(run.dir, kStepsFile), marshal(record) + "\n", O_APPEND);
}

void Recorder::prune() {
  auto ids = IDs(Dir);
  if (!ids.ok()) return;
  // The oldest IDs are at the back: with 101 runs only index 100 goes. Removal errors are ignored,
  // so they do not fail the new run.
  for (size_t i = ids->size(); i > kKeepRuns; i--) {
    std::error_code ec;
    std::filesystem::remove_all(base::joinPath(Dir, (*ids)[i - 1]), ec);
  }
}

}  // namespace tapline::history
