#pragma once
// A throw-away home folder for registration tests, and small file helpers.

#include <filesystem>
#include <optional>
#include <string>

#include "rudix/mcp/registry.h"

namespace rudix::mcp::testing {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

  // Writes (creating folders) and reads files below the home.
  void write(const fs::path& rel, const std::string& bytes) const;
  std::optional<std::string> read(const fs::path& rel) const;
  void mkdir(const fs::path& rel) const;

  // A registry for this home on a machine where every client is present (folders of the
  // JSON clients and Codex exist) and no claude tool is found.
  Mcp registry() const;

 private:
  fs::path path_;
};

// The bytes of a file anywhere, or none.
std::optional<std::string> slurp(const fs::path& p);

}  // namespace rudix::mcp::testing
