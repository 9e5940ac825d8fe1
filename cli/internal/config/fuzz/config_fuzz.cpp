// config.json in the agent home may be damaged or edited by hand. Loading must
// never crash, and what loads must save and load back to the same file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "tapline/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tapline::config::Config;
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("config_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  std::string path = base::joinPath(dir, "config.json");
  if (!base::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data), size)).ok())
    std::abort();
  auto cfg = Config::LoadFrom(dir);
  if (!cfg.ok()) return 0;
  std::string text = (*cfg)->Encode();
  if (!(*cfg)->Save().ok()) std::abort();
  auto again = Config::LoadFrom(dir);
  if (!again.ok() || (*again)->Encode() != text) std::abort();
  return 0;
}
