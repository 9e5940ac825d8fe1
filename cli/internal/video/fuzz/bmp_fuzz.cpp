// The decoder's output stream: readBMP framing and the BMP decoder behind it, and
// the row-by-row reader, which must make the same pictures of the same files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tapline/video/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tapline::video::MemSource src(bytes);
  tapline::video::MemSource rows(bytes);
  tapline::video::BMPStream stream(rows);
  tapline::video::ImagePool pool;
  for (;;) {
    auto file = tapline::video::readBMP(src);
    auto streamed = stream.next(pool);
    if (file.ok() != streamed.ok()) __builtin_trap();
    if (!file.ok()) break;
    if (file->has_value() != streamed->has_value()) __builtin_trap();
    if (!*file) break;
    if ((*file)->size() < tapline::video::kMinBMP || (*file)->size() > tapline::video::kMaxBMP)
      __builtin_trap();
    auto img = tapline::video::decodeBMP(**file);
    if (img.ok() && img->pix.size() != static_cast<size_t>(img->width) * img->height * 4)
      __builtin_trap();
    const tapline::video::ImagePtr& picture = **streamed;
    if (img.ok() != (picture != nullptr)) __builtin_trap();
    if (picture && picture->pix != img->pix) __builtin_trap();
  }
  return 0;
}
