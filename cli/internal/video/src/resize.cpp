// Catmull-Rom resampling (cubic with B = 0, C = 1/2), separable: the vertical
// pass runs over whole rows so that the compiler vectorises it, the horizontal
// pass over the few output columns. When shrinking, the kernel is widened by
// the reduction so that every source pixel contributes (no aliasing). Large
// pictures are split into bands of rows scaled in parallel.
//
// Phone screens are mostly runs of identical rows. An output row whose source
// rows are all one such row is that row resampled horizontally (the weights sum
// to one), and the next output row drawn from the same run is the same again.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "tapline/video/image.h"

namespace tapline::video {

namespace {

double catmullRom(double x) {
  x = std::abs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// Source pixels and normalised weights for each output position along one axis.
struct Taps {
  std::vector<int> first;      // first source index of output i
  std::vector<int> count;      // taps of output i
  std::vector<int> index;      // count[i] source indices per output, edges clamped
  std::vector<float> weight;   // matching weights
  std::vector<size_t> offset;  // where output i's taps start in index/weight
};

Taps taps(int in, int out) {
  Taps t;
  double scale = static_cast<double>(out) / in;
  double widen = scale < 1 ? 1 / scale : 1;
  double support = 2 * widen;
  for (int o = 0; o < out; o++) {
    double centre = (o + 0.5) / scale;
    int lo = static_cast<int>(std::floor(centre - support));
    int hi = static_cast<int>(std::ceil(centre + support));
    std::vector<std::pair<int, double>> w;
    double sum = 0;
    for (int i = lo; i <= hi; i++) {
      double k = catmullRom((i + 0.5 - centre) / widen);
      if (k == 0) continue;
      w.emplace_back(std::clamp(i, 0, in - 1), k);
      sum += k;
    }
    t.offset.push_back(t.index.size());
    t.count.push_back(static_cast<int>(w.size()));
    for (auto& [i, k] : w) {
      t.index.push_back(i);
      t.weight.push_back(static_cast<float>(k / sum));
    }
  }
  return t;
}

// One pixel's four channels as one vector: the horizontal pass gathers whole
// pixels from scattered columns, which the compiler does not vectorise by itself.
using Pixel = float __attribute__((vector_size(16)));

Pixel loadPixel(const float* p) {
  Pixel v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Rounds half away from zero like lround, without its library call per channel.
uint8_t toByte(float v) {
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// For each source row, the first row of the run of identical rows it belongs to.
std::vector<int> sameRowRuns(const Image& src) {
  std::vector<int> first(static_cast<size_t>(src.height));
  for (int y = 0; y < src.height; y++) {
    bool repeat = y > 0 && std::memcmp(src.at(0, y), src.at(0, y - 1), src.stride()) == 0;
    first[static_cast<size_t>(y)] = repeat ? first[static_cast<size_t>(y) - 1] : y;
  }
  return first;
}

// The run every tap of output row y reads from, or -1 when they span several.
int singleRun(const Taps& ty, const std::vector<int>& runOf, int y) {
  size_t at = ty.offset[static_cast<size_t>(y)];
  int run = runOf[static_cast<size_t>(ty.index[at])];
  for (int k = 1; k < ty.count[static_cast<size_t>(y)]; k++)
    if (runOf[static_cast<size_t>(ty.index[at + static_cast<size_t>(k)])] != run) return -1;
  return run;
}

// Output rows [y0, y1): a vertical pass into one float row at source width,
// then the horizontal pass over the few output columns.
void resizeRows(const Image& src, Image& out, const Taps& ty, const Taps& tx,
                const std::vector<int>& runOf, int y0, int y1) {
  const size_t rowLen = src.stride();
  std::vector<float> row(rowLen);
  int previousRun = -1;
  for (int y = y0; y < y1; y++) {
    int run = singleRun(ty, runOf, y);
    if (run >= 0 && run == previousRun) {
      std::memcpy(out.at(0, y), out.at(0, y - 1), out.stride());
      continue;
    }
    previousRun = run;
    if (run >= 0) {
      const uint8_t* s = src.at(0, run);
      for (size_t i = 0; i < rowLen; i++) row[i] = static_cast<float>(s[i]);
    } else {
      std::fill(row.begin(), row.end(), 0.0f);
      size_t at = ty.offset[static_cast<size_t>(y)];
      for (int k = 0; k < ty.count[static_cast<size_t>(y)]; k++) {
        const float wgt = ty.weight[at + static_cast<size_t>(k)];
        const uint8_t* s = src.at(0, ty.index[at + static_cast<size_t>(k)]);
        float* r = row.data();
        for (size_t i = 0; i < rowLen; i++) r[i] += wgt * static_cast<float>(s[i]);
      }
    }
    uint8_t* dst = out.at(0, y);
    for (int x = 0; x < out.width; x++) {
      Pixel acc = {0, 0, 0, 0};
      size_t bx = tx.offset[static_cast<size_t>(x)];
      for (int k = 0; k < tx.count[static_cast<size_t>(x)]; k++) {
        const float wgt = tx.weight[bx + static_cast<size_t>(k)];
        acc += wgt * loadPixel(row.data() +
                               static_cast<size_t>(tx.index[bx + static_cast<size_t>(k)]) * 4);
      }
      for (int c = 0; c < 4; c++)
        dst[static_cast<size_t>(x) * 4 + static_cast<size_t>(c)] = toByte(acc[c]);
    }
  }
}

// Below this many output pixels a thread costs more than it saves.
constexpr size_t kPixelsPerThread = 250000;
constexpr unsigned kMaxThreads = 4;

}  // namespace

Image resizeCatmullRom(const Image& src, int w, int h) {
  Image out(w, h);
  if (src.width <= 0 || src.height <= 0 || w <= 0 || h <= 0) return out;
  const Taps ty = taps(src.height, h), tx = taps(src.width, w);
  const std::vector<int> runOf = sameRowRuns(src);
  // Output rows are independent: bands of them run on their own threads (a
  // screenshot is scaled while the agent waits). The result does not depend on
  // the number of bands.
  size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  unsigned bands = static_cast<unsigned>(
      std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), kMaxThreads,
                        pixels / kPixelsPerThread + 1, static_cast<size_t>(h)}));
  std::vector<std::thread> helpers;
  auto bandStart = [&](unsigned b) {
    return static_cast<int>(static_cast<long long>(h) * b / bands);
  };
  for (unsigned b = 1; b < bands; b++)
    helpers.emplace_back(resizeRows, std::cref(src), std::ref(out), std::cref(ty), std::cref(tx),
                         std::cref(runOf), bandStart(b), bandStart(b + 1));
  resizeRows(src, out, ty, tx, runOf, 0, bandStart(1));
  for (auto& t : helpers) t.join();
  return out;
}

}  // namespace tapline::video
