// A run's steps.jsonl may be damaged (a crash mid-write) or edited. Loading,
// showing and listing the run must never crash, and each damaged line costs
// only itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "tapline/history/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace history = tapline::history;
  static const std::string runs = [] {
    auto d = std::filesystem::temp_directory_path() / ("steps_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "20260301-101500");
    return d.string();
  }();
  std::string path = base::joinPath(base::joinPath(runs, "20260301-101500"), history::kStepsFile);
  if (!base::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data), size)).ok())
    std::abort();
  auto run = history::Load(runs, "latest");
  if (!run.ok()) std::abort();  // the folder is there: only its lines can be bad
  (void)base::dumpJson(run->ToJson());
  auto list = history::List(runs, history::kListRuns);
  if (!list.ok() || list->size() != 1) std::abort();
  (void)base::dumpJson((*list)[0].ToJson());
  return 0;
}
