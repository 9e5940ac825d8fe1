#pragma once
// The path guard: every file the assistant writes (or reads back) under the user's home
// goes through `checked`, so that nothing below the home can redirect a write through a
// symbolic link or climb out of it.

#include <filesystem>

#include "rudix/error/error.h"

namespace rudix::paths {

// Returns `path` unchanged when it is safe to use under `root`:
//  - `root` is absolute and `path` starts with it, component by component;
//  - every component after the root is a plain name (no ".", "..", or root);
//  - no existing prefix below the root is a symbolic link (missing prefixes are fine,
//    any other metadata failure is not). The root itself is trusted, not examined.
// Otherwise fails with kind "config_write_failed" and an empty detail.
error::Result<std::filesystem::path> checked(const std::filesystem::path& root,
                                             const std::filesystem::path& path);

}  // namespace rudix::paths
