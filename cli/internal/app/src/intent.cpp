// "tapline intent": the intent store from the command line.

#include "base/files.h"
#include "base/strings.h"
#include "command_flags.h"
#include "intent_memory.h"

namespace tapline::app {

using base::Error;
using base::OrderedJson;

static constexpr const char* kIntentUsage =
    "usage: tapline intent list | show | save | delete | export | import";

base::Result<OrderedJson> intentList(const std::string& home) {
  TRY(auto intents, intent::Load(home));
  // Made an array up front so that an empty store gives [] and not null, which is what a
  // default-constructed JSON value would print.
  auto arr = OrderedJson::array();
  for (const auto& in : intents) {
    OrderedJson o;
    o["id"] = in.id;
    o["name"] = in.name;
    o["prompt"] = in.prompt;
    o["hints"] = in.hints.size();
    o["steps"] = in.steps.size();
    arr.push_back(std::move(o));
  }
  OrderedJson out;
  out["intents"] = std::move(arr);
  return out;
}

// The one form in which a single intent is given out, by show and after a save. Missing hints
// become null, while missing steps stay an empty array; from_run is left out altogether when the
// intent has none, so readers must not count on that key.
OrderedJson shown(const std::string& home, const intent::Intent& in) {
  OrderedJson o;
  o["id"] = in.id;
  o["name"] = in.name;
  o["prompt"] = in.prompt;
  o["hints"] = in.hints.empty() ? OrderedJson(nullptr) : OrderedJson(in.hints);
  auto steps = OrderedJson::array();
  for (size_t i = 0; i < in.steps.size(); i++) {
    OrderedJson s;
    // Shown numbers start at 1: steps[0] comes out as step 1.
    s["step"] = i + 1;
    s["action"] = in.steps[i].action;
    s["sure"] = in.steps[i].sure;
    // Without a picture the frame key is absent, not an empty string.
    if (std::string path = intent::FramePath(home, in.id, in.steps[i]); !path.empty())
      s["frame"] = path;
    steps.push_back(std::move(s));
  }
  o["steps"] = std::move(steps);
  if (!in.refRun.empty()) o["from_run"] = in.refRun;
  return o;
}

base::Result<intent::Intent> find(const std::string& home, const std::string& nameOrID) {
  TRY(auto intents, intent::Load(home));
  TRY(size_t at, intent::Find(intents, nameOrID));
  // Returned by value because the loaded list ends with this function.
  return intents[at];
}

base::Result<OrderedJson> intentShow(const std::string& home, const std::string& nameOrID) {
  TRY(auto in, find(home, nameOrID));
  return shown(home, in);
}

// Answers with the stored intent and not the arguments, so the caller sees which steps were really
// kept.
base::Result<OrderedJson> intentSave(const std::string& home, const std::string& name,
                                     const std::string& prompt,
                                     const std::vector<std::string>& hints,
                                     const std::string& fromRun,
                                     const std::vector<long long>& steps) {
  TRY(auto in, intent::Save(home, name, prompt, hints, fromRun, steps));
  return shown(home, in);
}

// Blank pieces are skipped, so "1, 3,,4" gives 1, 3, 4, and an empty text gives an empty list, the
// case of --steps left out. One piece that is not a number, as in "1,x", fails the whole list.
// Range and repeats are not looked at here; the numbers go to Save as typed.
static base::Result<std::vector<long long>> stepNumbers(const std::string& text) {
  std::vector<long long> out;
  for (const auto& part : base::split(text, ",")) {
    std::string t = base::trimSpace(part);
    if (t.empty()) continue;
    auto n = base::parseInt(t);
    if (!n) return Error("--steps takes step numbers like 1,3,4");
    out.push_back(*n);
  }
  return out;
}

std::string fileName(const std::vector<intent::Intent>& intents) {
  std::string name = intents.size() == 1 ? intents[0].name : "Intents";
  for (char& c : name)
    if (std::string_view("/\\:?*\"<>|").find(c) != std::string_view::npos) c = ' ';
  name = base::trimSpace(name);
  if (name.empty()) name = "Intent";
  return name + ".intent";
}

base::Status writeArchive(const std::string& path, const std::vector<intent::Item>& items,
                          const std::string& note) {
  // The limit applies to the encoded size, so encoding comes first. importIntents reads with the
  // same limit, so a file written here is not too large to be read back.
  std::string data = intent::Encode(items, note);
  if (data.size() > intent::kMaxFileBytes)
    return Error("the file would be " + std::to_string(data.size() / 1048576) + " MB, over the " +
                 std::to_string(intent::kMaxFileBytes / 1000000) + " MB the app takes");
  return base::writeFileAtomic(base::absPath(path), data, 0600);
}

// Lets show and delete take a name of several words without quotes: show Morning mail, joined from
// index 1, looks for "Morning mail".
static std::string joinFrom(const std::vector<std::string>& w, size_t from) {
  // Keeps begin() + from inside the vector when no name was typed.
  if (from >= w.size()) return "";
  return base::join(std::vector<std::string>(w.begin() + static_cast<long>(from), w.end()), " ");
}

// Here each word is its own name or id, so a name with spaces needs quotes, unlike in show and
// delete. Every name is looked up before anything is written; one unknown name therefore ends the
// export with no file made.
static int exportIntents(App& a, const std::vector<std::string>& names, bool screenshots,
                         const std::string& output) {
  if (names.empty())
    return a.fail("usage: tapline intent export NAME|ID... [--screenshots] [--output FILE]");
  auto all = intent::Load(a.home);
  if (!all.ok()) return a.fail(all.error().message());
  std::vector<intent::Intent> chosen;
  std::vector<intent::Item> items;
  for (const auto& n : names) {
    auto at = intent::Find(*all, n);
    if (!at.ok()) return a.fail(at.error().message());
    chosen.push_back((*all)[*at]);
    items.push_back(intent::ItemOf(a.home, screenshots, chosen.back()));
  }
  // Made absolute so that the printed filePath holds from any folder; the default name lands in
  // the current one.
  std::string path = base::absPath(output.empty() ? fileName(chosen) : output);
  if (auto st = writeArchive(path, items, ""); !st.ok()) return a.fail(st.error().message());
  return printData(
      a, OrderedJson{{"filePath", path}, {"intents", items.size()}, {"screenshots", screenshots}});
}

static int importIntents(App& a, const std::vector<std::string>& files) {
  if (files.size() != 1) return a.fail("usage: tapline intent import FILE");
  auto bytes = base::readFileAtMost(files[0], intent::kMaxFileBytes, intent::kTooLarge);
  if (!bytes.ok()) return a.fail(bytes.error().message());
  auto items = intent::Decode(*bytes);
  if (!items.ok()) return a.fail(items.error().message());
  // The store is first touched here, after the whole file was read and decoded, so an unreadable
  // or malformed file changes nothing.
  auto r = intent::Import(a.home, *items);
  if (!r.ok()) return a.fail(r.error().message());
  auto names = OrderedJson::array();
  for (const auto& in : r->added) names.push_back(in.name);
  return printData(a, OrderedJson{{"added", names}, {"skipped", r->skipped}});
}

void intentFlags(base::FlagSet& fs) {
  fs.addString("name", "", "intent name");
  fs.addString("prompt", "", "the instruction");
  fs.addList("hint", "a hint (repeat, at most 6)");
  fs.addString("from-run", "", "run id (history list) to take the steps from");
  fs.addString("steps", "", "step numbers of that run, e.g. 1,3,4 (default: every replayable one)");
  fs.addBool("screenshots", false, "include the reference screens");
  fs.addString("output", "", "file to write");
}

// One flag set serves all subcommands, so an option that does not belong to the chosen one, such
// as --name with list, is accepted and has no effect.
int runIntent(App& a, const std::vector<std::string>& args) {
  auto fs = newFS();
  intentFlags(fs);
  auto pos = parse(fs, args);
  if (!pos.ok()) return a.fail(pos.error().message());
  const auto& w = *pos;
  std::string sub = w.empty() ? "list" : w[0];
  // Adding 1 to begin() of an empty vector would step past its end, hence the 0 when no word was
  // given.
  std::vector<std::string> rest(w.begin() + (w.empty() ? 0 : 1), w.end());

  // This placeholder error is never printed: each branch below assigns data or returns.
  base::Result<OrderedJson> data = Error("");
  if (sub == "list") {
    data = intentList(a.home);
  } else if (sub == "show") {
    data = intentShow(a.home, joinFrom(w, 1));
  } else if (sub == "save") {
    auto steps = stepNumbers(fs.str("steps"));
    if (!steps.ok()) return a.fail(steps.error().message());
    data = intentSave(a.home, fs.str("name"), fs.str("prompt"), fs.list("hint"), fs.str("from-run"),
                      *steps);
  } else if (sub == "delete") {
    auto gone = intent::Delete(a.home, joinFrom(w, 1));
    if (!gone.ok()) return a.fail(gone.error().message());
    data = OrderedJson{{"id", gone->id}, {"message", "deleted " + gone->name}};
  } else if (sub == "export") {
    return exportIntents(a, rest, fs.boolean("screenshots"), fs.str("output"));
  } else if (sub == "import") {
    return importIntents(a, rest);
  } else {
    return a.fail(kIntentUsage);
  }
  if (!data.ok()) return a.fail(data.error().message());
  return printData(a, *data);
}

}  // namespace tapline::app
