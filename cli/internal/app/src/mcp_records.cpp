// The intent and memory tools: the same store functions as the intent and memory
// commands. Argument values count only when of the right JSON type.
#include <cmath>

#include "intent_memory.h"
#include "tapline/app/mcp.h"

namespace tapline::app {

namespace {

std::string textArg(const base::Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// Takes the value itself rather than a key, so that integersArg can use it on array elements. The
// range test precedes the cast because casting a double that does not fit is undefined.
long long integerArg(const base::Json& v) {
  if (!v.is_number()) return 0;
  double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
  return static_cast<long long>(d);
}

// Elements of another type are skipped, not refused: ["a", 1, "b"] gives "a" and "b". A lone
// string is not treated as a list of one and gives an empty result.
std::vector<std::string> textsArg(const base::Json& args, const char* key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// [1, "2", 3.7] gives 1 and 3. A number too large for the range stays in the list as 0.
std::vector<long long> integersArg(const base::Json& args, const char* key) {
  std::vector<long long> out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_number()) out.push_back(integerArg(v));
  return out;
}

}  // namespace

base::Result<base::OrderedJson> intentListTool(const std::string& home, const base::Json&) {
  return intentList(home);
}

base::Result<base::OrderedJson> intentShowTool(const std::string& home, const base::Json& args) {
  return intentShow(home, textArg(args, "name"));
}

base::Result<base::OrderedJson> intentSaveTool(const std::string& home, const base::Json& args) {
  // Missing hints or steps arrive as empty lists, so the store cannot tell them from an explicit
  // [].
  return intentSave(home, textArg(args, "name"), textArg(args, "prompt"), textsArg(args, "hints"),
                    textArg(args, "from_run"), integersArg(args, "steps"));
}

base::Result<base::OrderedJson> memoryRecallTool(const std::string& home, const base::Json& args) {
  // recallLimit makes the limit positive, with 5 when none is usable.
  return memoryRecall(home, textArg(args, "query"), recallLimit(args));
}

base::Result<base::OrderedJson> memoryAddTool(const std::string& home, const base::Json& args) {
  return memoryAdd(home, textArg(args, "text"), textArg(args, "kind"), textArg(args, "topic"));
}

}  // namespace tapline::app
