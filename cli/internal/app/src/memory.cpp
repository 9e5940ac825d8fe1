// "tapline memory": the agent's notes from the command line.

#include "tapline/memory/memory.h"
#include "base/files.h"
#include "base/strings.h"
#include "command_flags.h"
#include "intent_memory.h"

namespace tapline::app {

using base::Error;
using base::OrderedJson;

// Shown for an unknown subcommand and for rm without an ID; a wrong import call has its own
// shorter usage line.
static constexpr const char* kMemoryUsage =
    "usage: tapline memory list | add TEXT | rm ID | search TEXT | export | import FILE";
static constexpr long long kDefaultRecall = 5;

// Ranks the loaded notes against the query through memory::Recall. A limit of zero or less becomes
// kDefaultRecall, so a limit of 0 asks for 5 notes, not for all of them.
base::Result<OrderedJson> memoryRecall(const std::string& home, const std::string& query,
                                       long long limit) {
  TRY(auto entries, memory::Load(home));
  if (limit <= 0) limit = kDefaultRecall;
  OrderedJson out;
  out["memories"] = memory::toJson(memory::Recall(entries, query, static_cast<int>(limit)));
  return out;
}

// Replies with the entry that memory::Add hands back, not with the arguments as given.
base::Result<OrderedJson> memoryAdd(const std::string& home, const std::string& text,
                                    const std::string& kind, const std::string& topic) {
  TRY(auto e, memory::Add(home, text, kind, topic));
  return memory::toJson(e);
}

// One flag set serves every subcommand, so a flag that belongs to another one, such as --limit
// with add, still parses and has no effect.
void memoryFlags(base::FlagSet& fs) {
  fs.addString("kind", "fact", "preference | fact | app");
  fs.addString("topic", "", "app or subject, e.g. wechat");
  fs.addInt("limit", kDefaultRecall, "search: at most this many");
  fs.addString("output", "MEMORY.md", "export: file to write");
}

int runMemory(App& a, const std::vector<std::string>& args) {
  auto fs = newFS();
  memoryFlags(fs);
  auto pos = parse(fs, args);
  if (!pos.ok()) return a.fail(pos.error().message());
  const auto& w = *pos;
  std::string sub = w.empty() ? "list" : w[0];
  // With no words the begin offset must stay 0: begin() + 1 on an empty vector would lie past its
  // end.
  std::vector<std::string> rest(w.begin() + (w.empty() ? 0 : 1), w.end());
  // Joining the words lets text go unquoted: memory add likes dark mode stores "likes dark mode".
  std::string text = base::join(rest, " ");

  // Result needs a starting value. Each branch below either assigns data or returns, so this
  // placeholder is not what the final check sees.
  base::Result<OrderedJson> data = Error("");
  if (sub == "list") {
    auto entries = memory::Load(a.home);
    if (!entries.ok()) return a.fail(entries.error().message());
    data = OrderedJson{{"file", memory::FilePath(a.home)}, {"memories", memory::toJson(*entries)}};
  } else if (sub == "add") {
    data = memoryAdd(a.home, text, fs.str("kind"), fs.str("topic"));
  } else if (sub == "rm" || sub == "remove" || sub == "delete") {
    if (text.empty()) return a.fail(kMemoryUsage);
    auto gone = memory::Remove(a.home, text);
    if (!gone.ok()) return a.fail(gone.error().message());
    data = OrderedJson{{"id", gone->id}, {"message", "forgot: " + gone->text}};
  } else if (sub == "search" || sub == "recall") {
    data = memoryRecall(a.home, text, fs.integer("limit"));
  } else if (sub == "export") {
    auto entries = memory::Load(a.home);
    if (!entries.ok()) return a.fail(entries.error().message());
    // Made absolute because the same path is reported as filePath, which then does not depend on
    // the folder the command ran in.
    std::string path = base::absPath(fs.str("output"));
    if (auto st = base::writeFileAtomic(path, memory::Render(*entries), 0600); !st.ok())
      return a.fail(st.error().message());
    data = OrderedJson{{"filePath", path}, {"memories", entries->size()}};
  } else if (sub == "import") {
    // Import takes its path from a single word and does not use the joined text, so a path with
    // spaces has to be quoted.
    if (rest.size() != 1) return a.fail("usage: tapline memory import FILE");
    auto bytes = base::readFileAtMost(rest[0], memory::kMaxFileBytes, memory::kTooLarge);
    if (!bytes.ok()) return a.fail(bytes.error().message());
    auto counts = memory::Import(a.home, *bytes);
    if (!counts.ok()) return a.fail(counts.error().message());
    data = OrderedJson{{"added", counts->added}, {"updated", counts->updated}};
  } else {
    return a.fail(kMemoryUsage);
  }
  // Only add and search can still hold an error here; the other branches have already returned on
  // theirs.
  if (!data.ok()) return a.fail(data.error().message());
  return printData(a, *data);
}

}  // namespace tapline::app
