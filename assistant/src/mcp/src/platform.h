#pragma once
// File-system calls that differ between the platforms (one source file each).

#include <filesystem>
#include <string>

namespace rudix::mcp::platform {

// Renames `from` to `to` only when `to` does not exist, atomically; false on any failure.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rudix::mcp::platform

namespace rudix::mcp {

// ".tmp" followed by six random letters and digits: the name of every temporary file and
// scratch folder the registration makes.
std::string temp_name();

}  // namespace rudix::mcp
