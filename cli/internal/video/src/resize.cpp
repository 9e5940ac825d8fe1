// Catmull-Rom resampling through stb_image_resize, kept in its own file because the
// single-header library is compiled here with its own warning settings.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include "video/image.h"

namespace tapline::video {

Image resizeCatmullRom(const Image& src, int w, int h) {
  Image out(w, h);
  // Channels are filtered independently (frames are opaque, so there is no need
  // to premultiply alpha); values are treated as linear.
  stbir_resize_uint8_generic(src.pix.data(), src.width, src.height, static_cast<int>(src.stride()),
                             out.pix.data(), w, h, static_cast<int>(out.stride()), 4,
                             STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

}  // namespace tapline::video
