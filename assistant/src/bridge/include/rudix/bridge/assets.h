#pragma once
// Page assets compiled into a program. `rudix_embed_assets(<target> <folder>)` (CMake)
// gives that target a definition of `embedded_page_assets()` holding every file of the
// folder, so the page can be served without anything on disk.

#include <span>
#include <string>
#include <string_view>

namespace rudix::bridge {

struct Asset {
  std::string_view path;  // relative to the folder, "/"-separated, no leading "/"
  std::string_view data;
};

using AssetTable = std::span<const Asset>;

// Defined by the code that rudix_embed_assets generates for the linking target.
AssetTable embedded_page_assets();

// The Content-Type for a file name, by its extension ("application/octet-stream" for
// anything unknown, so a browser never guesses).
std::string_view content_type_for(std::string_view path);

}  // namespace rudix::bridge
