// "tapline history": the runs of the agent home, read directly (no daemon).
#include "base/files.h"
#include "base/strings.h"
#include "tapline/app/app.h"
#include "tapline/history/history.h"

namespace tapline::app {

// Each subcommand fills data, and the single print at the end wraps it in the envelope a daemon
// reply has. Failures return before that, so a caller gets either an error or a whole result.
int App::runHistory(const std::vector<std::string>& args) {
  auto fs = newFS();
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  const auto& w = *pos;
  std::string runs = base::joinPath(home, history::kRunsFolder);
  std::string sub = w.empty() ? "list" : w[0];
  base::OrderedJson data;
  if (sub == "list" && w.size() <= 1) {
    auto list = history::List(runs, history::kListRuns);
    if (!list.ok()) return fail(list.error().message());
    data["runs"] = base::OrderedJson::array();
    for (const auto& s : *list) data["runs"].push_back(s.ToJson());
  } else if (sub == "show" && w.size() <= 2) {
    // The run is optional: without one, Load gets an empty id. A further word, as in "show a b",
    // matches no branch and ends in the usage error.
    auto run = history::Load(runs, w.size() == 2 ? w[1] : "");
    if (!run.ok()) return fail(run.error().message());
    data = run->ToJson();
  } else if (sub == "new") {
    history::Recorder rec;
    rec.Dir = runs;
    // Words after "new" are joined by single spaces, so a phrase needs no quotes.
    auto id = rec.New(base::join(std::vector<std::string>(w.begin() + 1, w.end()), " "));
    if (!id.ok()) return fail(id.error().message());
    data = base::OrderedJson{{"message", "new run started"}, {"id", *id}};
  } else {
    return fail(history::kUsage);
  }
  return printLine(daemon::Response::Ok(std::move(data)).Encode());
}

}  // namespace tapline::app
