/*
 * Gives tests a real home folder under the system's temporary directory and removes it, contents
 * included, when the object is destroyed. Tests put client files in it by relative path, take a
 * registry pointed at it, and compare the bytes read back.
 */
#include "fixtures.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rudix::mcp::testing {

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "rudix-mcp-test-XXXXXX").string();
  // mkdtemp writes the real name over the six X characters, so tmpl must be a writable buffer and
  // holds the created path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // The guard refuses links anywhere below the root only; resolve the root itself so that
  // a linked temporary folder does not matter.
  path_ = fs::canonical(tmpl);
}

TempHome::~TempHome() {
  // With an error code a failed removal does not throw, which in a destructor would end the
  // process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempHome::write(const fs::path& rel, const std::string& bytes) const {
  fs::create_directories((path_ / rel).parent_path());
  std::ofstream out(path_ / rel, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("write failed");
}

std::optional<std::string> TempHome::read(const fs::path& rel) const {
  return slurp(path_ / rel);
}

void TempHome::mkdir(const fs::path& rel) const {
  fs::create_directories(path_ / rel);
}

Mcp TempHome::registry() const {
  Machine machine{"", linux_places()};
  machine.places.available = {true, true, true, true};
  Mcp mcp = system(path_, machine);
  for (ClientId id : kAllClients) mcp.detected.insert(id);
  fs::create_directories((path_ / mcp.places.config[1]).parent_path());
  fs::create_directories(path_ / ".codex");
  fs::create_directories(path_ / ".cursor");
  return mcp;
}

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace rudix::mcp::testing
