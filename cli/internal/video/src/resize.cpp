// Catmull-Rom resampling (cubic with B = 0, C = 1/2), separable: each source row
// is resampled horizontally (whole pixels as 4-float vectors), then output rows
// are combined vertically over whole rows, which the compiler vectorises; both
// work at the output width. When shrinking, the kernel is widened by the
// reduction so that every source pixel contributes (no aliasing). Large
// pictures are split into bands of rows scaled in parallel.
//
// Phone screens are mostly runs of identical rows. Such a run is resampled
// horizontally once; an output row whose source rows all belong to one run is
// that run's row (the weights sum to one), and the next output row drawn from
// the same run is a copy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  std::vector<std::pair<int, double>> w;
  for (int o = 0; o < out; o++) {
    double centre = (o + 0.5) / scale;
    int lo = static_cast<int>(std::floor(centre - support));
    int hi = static_cast<int>(std::ceil(centre + support));
    w.clear();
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

// Screenshots are scaled between a handful of sizes, and working out the taps
// (a kernel evaluation per tap) costs a noticeable part of a scaling: the taps
// of the last few size pairs are kept.
std::shared_ptr<const Taps> tapsFor(int in, int out) {
  constexpr size_t kKeep = 8;
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::shared_ptr<const Taps>> cache;  // guarded by mu
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find({in, out}); it != cache.end()) return it->second;
  }
  auto made = std::make_shared<const Taps>(taps(in, out));
  std::lock_guard lk(mu);
  if (cache.size() >= kKeep) cache.clear();
  cache.emplace(std::make_pair(in, out), made);
  return made;
}

// One pixel's four channels as one vector: the horizontal pass gathers whole
// pixels from scattered columns, which the compiler does not vectorise by itself.
using Pixel = float __attribute__((vector_size(16)));

Pixel loadPixel(const float* p) {
  Pixel v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

using Int4 = int32_t __attribute__((vector_size(16)));
using Byte4 = uint8_t __attribute__((vector_size(4)));

// Rounds half away from zero like lround, as the scalar rule would: clamped to
// 0..255, + 0.5 and truncated (no input is NaN).
Int4 rounded(Pixel v) {
  const Pixel lo = {0, 0, 0, 0}, hi = {255, 255, 255, 255}, half = {0.5f, 0.5f, 0.5f, 0.5f};
  v = v < lo ? lo : v;
  v = v > hi ? hi : v;
  return __builtin_convertvector(v + half, Int4);
}

void storeBytes(Pixel v, uint8_t* out) {
  Byte4 b = __builtin_convertvector(rounded(v), Byte4);
  std::memcpy(out, &b, sizeof b);
}

// Four pixels at once: narrowing one pixel at a time is slow without a byte
// shuffle, while two saturating packs narrow four (the values are 0..255).
void storeBytes(const Pixel (&v)[4], uint8_t* out) {
#if defined(__SSE2__)
  __m128i lo = _mm_packs_epi32(__m128i(rounded(v[0])), __m128i(rounded(v[1])));
  __m128i hi = _mm_packs_epi32(__m128i(rounded(v[2])), __m128i(rounded(v[3])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
#else
  for (size_t p = 0; p < 4; p++) storeBytes(v[p], out + p * 4);
#endif
}

void toBytes(const float* in, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    storeBytes(
        {loadPixel(in + i), loadPixel(in + i + 4), loadPixel(in + i + 8), loadPixel(in + i + 12)},
        out + i);
  for (; i < n; i += 4) storeBytes(loadPixel(in + i), out + i);
}

// An output row as the weighted sum of its resampled source rows, four pixels
// at a time over all of them so that the sums stay in registers; the terms are
// added in tap order, as a row-at-a-time sum would.
void combineRows(const float* const* rows, const float* weights, int count, size_t rowLen,
                 uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= rowLen; i += 16) {
    Pixel acc[4] = {};
    for (int k = 0; k < count; k++) {
      const float w = weights[k];
      const float* r = rows[k] + i;
      for (size_t p = 0; p < 4; p++) acc[p] += w * loadPixel(r + p * 4);
    }
    storeBytes(acc, out + i);
  }
  for (; i < rowLen; i += 4) {
    Pixel acc = {0, 0, 0, 0};
    for (int k = 0; k < count; k++) acc += weights[k] * loadPixel(rows[k] + i);
    storeBytes(acc, out + i);
  }
}

// The run every tap of output row y reads from, or -1 when they span several.
int singleRun(const Taps& ty, const std::vector<int>& runOf, int y) {
  size_t at = ty.offset[static_cast<size_t>(y)];
  int run = runOf[static_cast<size_t>(ty.index[at])];
  for (int k = 1; k < ty.count[static_cast<size_t>(y)]; k++)
    if (runOf[static_cast<size_t>(ty.index[at + static_cast<size_t>(k)])] != run) return -1;
  return run;
}

// Source rows resampled horizontally (to output width, as floats), kept while
// the output rows that read them are being made. Identical source rows share
// one entry, keyed by the first row of their run.
class ResampledRows {
 public:
  ResampledRows(const Image& src, const Taps& tx, int outWidth, size_t capacity)
      : src_(src), tx_(tx), outWidth_(outWidth), source_(src.stride()) {
    for (size_t i = 0; i < capacity; i++)
      slots_.push_back({-1, std::vector<float>(static_cast<size_t>(outWidth) * 4)});
    // Weights spread over a whole pixel and taps as float offsets, once for
    // every row this band resamples.
    for (size_t k = 0; k < tx.weight.size(); k++) {
      float w = tx.weight[k];
      weights_.push_back(Pixel{w, w, w, w});
      columns_.push_back(static_cast<size_t>(tx.index[k]) * 4);
    }
  }

  // Row `run` resampled; keeps the rows in `needed` (sorted) resident.
  const float* get(int run, const int* needed, int neededCount) {
    for (auto& s : slots_)
      if (s.run == run) return s.row.data();
    Slot* free = nullptr;
    for (auto& s : slots_)
      if (!std::binary_search(needed, needed + neededCount, s.run) && (!free || s.run < free->run))
        free = &s;
    free->run = run;
    resample(src_.at(0, run), free->row.data());
    return free->row.data();
  }

 private:
  void resample(const uint8_t* s, float* dst) {
    for (size_t i = 0; i < source_.size(); i++) source_[i] = static_cast<float>(s[i]);
    for (int x = 0; x < outWidth_; x++) {
      Pixel acc = {0, 0, 0, 0};
      size_t from = tx_.offset[static_cast<size_t>(x)];
      size_t to = from + static_cast<size_t>(tx_.count[static_cast<size_t>(x)]);
      for (size_t k = from; k < to; k++)
        acc += weights_[k] * loadPixel(source_.data() + columns_[k]);
      std::memcpy(dst + static_cast<size_t>(x) * 4, &acc, sizeof acc);
    }
  }

  struct Slot {
    int run;
    std::vector<float> row;
  };
  const Image& src_;
  const Taps& tx_;
  const int outWidth_;
  std::vector<float> source_;
  std::vector<Pixel> weights_;   // tx_.weight, each as a whole pixel
  std::vector<size_t> columns_;  // tx_.index, as offsets into source_
  std::vector<Slot> slots_;
};

size_t mostTaps(const Taps& t) {
  return static_cast<size_t>(*std::max_element(t.count.begin(), t.count.end()));
}

// Output rows [y0, y1): source rows are resampled horizontally first (once per
// run of identical rows), then combined vertically at output width.
void resizeRows(const Image& src, Image& out, const Taps& ty, const Taps& tx,
                const std::vector<int>& runOf, int y0, int y1) {
  const size_t rowLen = out.stride();
  ResampledRows rows(src, tx, out.width, mostTaps(ty) + 1);
  std::vector<const float*> sources(mostTaps(ty));
  std::vector<int> needed;
  int previousRun = -1;
  for (int y = y0; y < y1; y++) {
    int run = singleRun(ty, runOf, y);
    if (run >= 0 && run == previousRun) {
      std::memcpy(out.at(0, y), out.at(0, y - 1), out.stride());
      continue;
    }
    previousRun = run;
    size_t at = ty.offset[static_cast<size_t>(y)];
    int count = ty.count[static_cast<size_t>(y)];
    needed.clear();
    for (int k = 0; k < count; k++)
      needed.push_back(runOf[static_cast<size_t>(ty.index[at + static_cast<size_t>(k)])]);
    std::sort(needed.begin(), needed.end());
    if (run >= 0) {
      toBytes(rows.get(run, needed.data(), count), rowLen, out.at(0, y));
      continue;
    }
    for (int k = 0; k < count; k++)
      sources[static_cast<size_t>(k)] = rows.get(
          runOf[static_cast<size_t>(ty.index[at + static_cast<size_t>(k)])], needed.data(), count);
    combineRows(sources.data(), &ty.weight[at], count, rowLen, out.at(0, y));
  }
}

// Below this many output pixels a thread costs more than it saves.
constexpr size_t kPixelsPerThread = 250000;
constexpr unsigned kMaxThreads = 4;

}  // namespace

std::vector<int> sameRowRuns(const Image& img) {
  std::vector<int> first(static_cast<size_t>(img.height));
  for (int y = 0; y < img.height; y++) {
    bool repeat = y > 0 && std::memcmp(img.at(0, y), img.at(0, y - 1), img.stride()) == 0;
    first[static_cast<size_t>(y)] = repeat ? first[static_cast<size_t>(y) - 1] : y;
  }
  return first;
}

Image resizeCatmullRom(const Image& src, int w, int h) {
  Image out(w, h);
  if (src.width <= 0 || src.height <= 0 || w <= 0 || h <= 0) return out;
  const auto tyShared = tapsFor(src.height, h), txShared = tapsFor(src.width, w);
  const Taps &ty = *tyShared, &tx = *txShared;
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
