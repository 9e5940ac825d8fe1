#include "rudix/paths/guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace rudix::paths {

namespace {

using std::filesystem::path;

error::AppError refused() { return error::fail(error::ErrorKind::ConfigWriteFailed); }

// Components without the empty element that a trailing separator produces.
std::vector<path> components(const path& p) {
  std::vector<path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

bool is_plain_name(const path& component) {
  const auto& s = component.native();
  return s != "." && s != ".." && s.find('/') == std::string::npos;
}

// True when the prefix is fine to walk through: missing, or anything but a link.
bool prefix_allowed(const path& prefix) {
  struct stat st;
  if (::lstat(prefix.c_str(), &st) != 0) return errno == ENOENT;
  return !S_ISLNK(st.st_mode);
}

}  // namespace

error::Result<path> checked(const path& root, const path& p) {
  if (!root.is_absolute()) return refused();
  auto rootParts = components(root);
  auto parts = components(p);
  if (parts.size() < rootParts.size()) return refused();
  for (std::size_t i = 0; i < rootParts.size(); ++i) {
    if (parts[i] != rootParts[i]) return refused();
  }

  path prefix = root;
  for (std::size_t i = rootParts.size(); i < parts.size(); ++i) {
    if (!is_plain_name(parts[i])) return refused();
    prefix /= parts[i];
    if (!prefix_allowed(prefix)) return refused();
  }
  return p;
}

}  // namespace rudix::paths
