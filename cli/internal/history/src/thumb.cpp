// Screenshot thumbnails: small enough to keep one per screenshot for 100 runs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tapline/history/history.h"

namespace tapline::history {

namespace {

using Byte4 = uint8_t __attribute__((vector_size(4)));
using Word4 = uint16_t __attribute__((vector_size(8)));

Word4 loadPixel(const uint8_t* p) {
  Byte4 b;
  std::memcpy(&b, p, sizeof b);
  return __builtin_convertvector(b, Word4);
}

struct Tap {
  int lo, hi;
  int frac;  // weight of hi, 0..256
};

std::vector<Tap> taps(int in, int outLen) {
  std::vector<Tap> t(static_cast<size_t>(outLen));
  double ratio = static_cast<double>(in) / outLen;
  for (int o = 0; o < outLen; o++) {
    double c = std::clamp((o + 0.5) * ratio - 0.5, 0.0, static_cast<double>(in - 1));
    int lo = static_cast<int>(c);
    int hi = std::min(lo + 1, in - 1);
    t[static_cast<size_t>(o)] = {lo, hi, static_cast<int>(std::lround((c - lo) * 256))};
  }
  return t;
}

// One source row blended horizontally, 256 times the value (at most 255 * 256,
// so it fits 16 bits exactly).
void blendRow(const uint8_t* row, const std::vector<Tap>& tx, uint16_t* out) {
  for (size_t x = 0; x < tx.size(); x++) {
    const Tap& t = tx[x];
    auto lo = static_cast<uint16_t>(256 - t.frac), hi = static_cast<uint16_t>(t.frac);
    Word4 v = loadPixel(row + static_cast<size_t>(t.lo) * 4) * lo +
              loadPixel(row + static_cast<size_t>(t.hi) * 4) * hi;
    std::memcpy(out + x * 4, &v, sizeof v);
  }
}

// Two source rows blended horizontally, keyed by their run: the rows of one
// output row, and often those of the next.
class BlendedRows {
 public:
  BlendedRows(const video::Image& src, const std::vector<Tap>& tx) : src_(src), tx_(tx) {
    for (auto& s : slots_) s.row.resize(tx.size() * 4);
  }
  // The row of `run`, without evicting the row of `keep`.
  const uint16_t* get(int run, int keep) {
    for (auto& s : slots_)
      if (s.run == run) return s.row.data();
    Slot& s = slots_[0].run == keep ? slots_[1] : slots_[0];
    s.run = run;
    blendRow(src_.at(0, run), tx_, s.row.data());
    return s.row.data();
  }

 private:
  struct Slot {
    int run = -1;
    std::vector<uint16_t> row;
  };
  const video::Image& src_;
  const std::vector<Tap>& tx_;
  std::array<Slot, 2> slots_;
};

// Bilinear over pixel centres with 8-bit fixed-point weights: close to exact,
// and cheap enough to run on every screenshot. Rows are blended horizontally
// first, then the two rows of each output row vertically; all sums are exact
// integers, so the order does not change the result.
//
// Phone screens are mostly runs of identical rows. Each run is blended
// horizontally once, and an output row whose two source rows belong to one run
// does not depend on its vertical weight: the next such row of the same run is
// a copy.
video::Image scaleBilinear(const video::Image& src, int w, int h) {
  video::Image out(w, h);
  auto tx = taps(src.width, w), ty = taps(src.height, h);
  const std::vector<int> runOf = video::sameRowRuns(src);
  BlendedRows rows(src, tx);
  const size_t n = static_cast<size_t>(w) * 4;
  int previousRun = -1;  // the run both source rows of the last output row came from
  for (int y = 0; y < h; y++) {
    const Tap& vy = ty[static_cast<size_t>(y)];
    int runLo = runOf[static_cast<size_t>(vy.lo)], runHi = runOf[static_cast<size_t>(vy.hi)];
    uint8_t* d = out.at(0, y);
    if (runLo == runHi && runLo == previousRun) {
      std::memcpy(d, out.at(0, y - 1), n);
      continue;
    }
    previousRun = runLo == runHi ? runLo : -1;
    const uint16_t* top = rows.get(runLo, runHi);
    const uint16_t* bottom = rows.get(runHi, runLo);
    const uint32_t wTop = static_cast<uint32_t>(256 - vy.frac);
    const uint32_t wBottom = static_cast<uint32_t>(vy.frac);
    for (size_t i = 0; i < n; i++)
      d[i] = static_cast<uint8_t>((top[i] * wTop + bottom[i] * wBottom + (1u << 15)) >> 16);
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
