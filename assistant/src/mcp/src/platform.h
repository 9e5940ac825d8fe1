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

// Appended to the temporary files we make next to other programs' files: other programs
// name their own temporary files ".tmp" and six characters too, and only ours may be
// removed when an interrupted run left them behind.
inline constexpr std::string_view kTempMark = ".rudix-assistant";

// True for a name temp_name() makes, followed by `suffix`.
bool is_temp_name(std::string_view name, std::string_view suffix = {});

}  // namespace rudix::mcp
