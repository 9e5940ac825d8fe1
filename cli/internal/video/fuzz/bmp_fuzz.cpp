// The decoder's output stream: readBMP framing and the BMP decoder behind it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tapline/video/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tapline::video::MemSource src(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    auto file = tapline::video::readBMP(src);
    if (!file.ok() || !*file) break;
    if ((*file)->size() < tapline::video::kMinBMP || (*file)->size() > tapline::video::kMaxBMP)
      __builtin_trap();
    auto img = tapline::video::decodeBMP(**file);
    if (img.ok() && img->pix.size() != static_cast<size_t>(img->width) * img->height * 4)
      __builtin_trap();
  }
  return 0;
}
