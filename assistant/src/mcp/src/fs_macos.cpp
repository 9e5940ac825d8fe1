/*
 * Renames through renamex_np, whose RENAME_EXCL makes the call fail when the target exists.
 */
#include <stdio.h>

#include "platform.h"

namespace rudix::mcp::platform {

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0;
}

}  // namespace rudix::mcp::platform
