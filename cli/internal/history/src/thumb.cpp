// Screenshot thumbnails: small enough to keep one per screenshot for 100 runs.
#include <algorithm>
#include <cmath>

#include "tapline/history/history.h"

namespace tapline::history {

namespace {

// Bilinear over pixel centres with 8-bit fixed-point weights: close to exact,
// and cheap enough to run on every screenshot.
video::Image scaleBilinear(const video::Image& src, int w, int h) {
  video::Image out(w, h);
  struct Tap {
    int lo, hi;
    int frac;  // weight of hi, 0..256
  };
  auto taps = [](int in, int outLen) {
    std::vector<Tap> t(static_cast<size_t>(outLen));
    double ratio = static_cast<double>(in) / outLen;
    for (int o = 0; o < outLen; o++) {
      double c = std::clamp((o + 0.5) * ratio - 0.5, 0.0, static_cast<double>(in - 1));
      int lo = static_cast<int>(c);
      int hi = std::min(lo + 1, in - 1);
      t[static_cast<size_t>(o)] = {lo, hi, static_cast<int>(std::lround((c - lo) * 256))};
    }
    return t;
  };
  auto tx = taps(src.width, w), ty = taps(src.height, h);
  for (int y = 0; y < h; y++) {
    const Tap& vy = ty[static_cast<size_t>(y)];
    const uint8_t* r0 = src.at(0, vy.lo);
    const uint8_t* r1 = src.at(0, vy.hi);
    uint8_t* d = out.at(0, y);
    for (int x = 0; x < w; x++) {
      const Tap& vx = tx[static_cast<size_t>(x)];
      size_t a = static_cast<size_t>(vx.lo) * 4, b = static_cast<size_t>(vx.hi) * 4;
      for (size_t c = 0; c < 4; c++) {
        int top = r0[a + c] * (256 - vx.frac) + r0[b + c] * vx.frac;
        int bottom = r1[a + c] * (256 - vx.frac) + r1[b + c] * vx.frac;
        int v = top * (256 - vy.frac) + bottom * vy.frac;
        d[static_cast<size_t>(x) * 4 + c] = static_cast<uint8_t>((v + (1 << 15)) >> 16);
      }
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> Thumb(const video::Image& frame, double band) {
  if (frame.width <= 0 || frame.height <= 0) return base::Error("thumbnail: empty picture");
  video::Image small;
  if (frame.width > kThumbWidth) {
    long long h = static_cast<long long>(frame.height) * kThumbWidth / frame.width;
    small = scaleBilinear(frame, kThumbWidth, static_cast<int>(std::max(1LL, h)));
  } else {
    small = frame;
  }
  if (band > 0) {
    int rows = std::min(small.height, static_cast<int>(std::floor(band * small.height + 0.5)));
    for (int y = 0; y < rows; y++) {
      uint8_t* p = small.at(0, y);
      for (int x = 0; x < small.width; x++, p += 4) p[0] = p[1] = p[2] = 0, p[3] = 255;
    }
  }
  return video::encodeJpeg(small, kThumbQuality);
}

}  // namespace tapline::history
