#pragma once
// A small PNG writer for the mock's screenshots (8-bit RGB, no filtering).

#include <cstdint>
#include <string>

namespace rudix::agent_cli {

// `rgb` holds width * height * 3 bytes, rows top to bottom.
std::string encode_png(std::uint32_t width, std::uint32_t height, const std::string& rgb);

}  // namespace rudix::agent_cli
