/*
 * Renames through renameat2, whose RENAME_NOREPLACE makes the call fail when the target exists.
 */
#include <fcntl.h>
#include <stdio.h>

#include "platform.h"

namespace rudix::mcp::platform {

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace rudix::mcp::platform
