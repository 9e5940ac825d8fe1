#include "tapline/pointer/vision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <unordered_map>

namespace tapline::pointer {

namespace {

// A frame whose buffer is shorter than its size says is treated as absent, so no
// routine can read past it.
bool usable(Frame f) {
  return f != nullptr && f->width > 0 && f->height > 0 &&
         f->pix.size() >= static_cast<size_t>(f->width) * static_cast<size_t>(f->height) * 4;
}

// A grey picture whose buffer holds all of it; any other is treated as empty.
bool usable(const Gray& g) {
  return g.width > 0 && g.height > 0 &&
         g.pix.size() >= static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
}

// A ring centre so far off that every sample (at most 2^24 pixels from it) lies
// outside any picture; refusing it early keeps the coordinate sums inside int.
bool farOff(int cx, int cy) {
  constexpr int kFar = 1 << 28;
  return cx < -kFar || cx > kFar || cy < -kFar || cy > kFar;
}

// Rec. 601 weights in integer arithmetic, rounded.
inline int luma(const uint8_t* rgba) {
  return (299 * rgba[0] + 587 * rgba[1] + 114 * rgba[2] + 500) / 1000;
}

// trunc(v) clamped to [lo, hi]; NaN gives lo. Clamping first keeps the conversion defined.
int truncClamped(double v, int lo, int hi) {
  if (!(v > lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int>(v);
}

// Ring sample offsets for n directions at radius r, rounded half away from zero.
struct RingOffsets {
  std::vector<std::pair<int, int>> d;
  int reach = 0;  // largest |dx| or |dy|
};

RingOffsets ringOffsets(int n, double r) {
  // Beyond any picture either way; bounded so that offsets stay well inside int.
  constexpr double kFarthest = 1 << 24;
  if (!(std::abs(r) <= kFarthest)) r = kFarthest;
  RingOffsets o;
  o.d.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; i++) {
    double angle = 2 * std::numbers::pi * i / n;
    int dx = static_cast<int>(std::lround(std::cos(angle) * r));
    int dy = static_cast<int>(std::lround(std::sin(angle) * r));
    o.d.emplace_back(dx, dy);
    o.reach = std::max({o.reach, std::abs(dx), std::abs(dy)});
  }
  return o;
}

// Whether every sample of a ring with this reach around (cx, cy) is inside g.
bool ringInside(const Gray& g, int cx, int cy, int reach) {
  return cx - reach >= 0 && cy - reach >= 0 && cx + reach < g.width && cy + reach < g.height;
}

// Samples one ring; false when a sample falls outside the picture.
bool sampleRing(const Gray& g, int cx, int cy, const RingOffsets& ring, std::vector<int>& out) {
  out.clear();
  bool inside = ringInside(g, cx, cy, ring.reach);
  for (auto [dx, dy] : ring.d) {
    int x = cx + dx, y = cy + dy;
    if (!inside && !g.contains(x, y)) return false;
    out.push_back(g.at(x, y));
  }
  return true;
}

// Reused sample buffers, so that ring tests in a scan do not allocate.
struct Scratch {
  std::vector<int> samples, sorted;
};

Gray::Ring circleWith(const Gray& g, int cx, int cy, const RingOffsets& ring, int tol,
                      Scratch& scratch) {
  Gray::Ring res;
  if (ring.d.empty() || !sampleRing(g, cx, cy, ring, scratch.samples)) return res;
  std::vector<int>& sorted = scratch.sorted;
  sorted = scratch.samples;
  auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), mid, sorted.end());
  res.median = *mid;
  for (int v : scratch.samples)
    if (std::abs(v - res.median) <= tol) res.within++;
  res.ok = true;
  return res;
}

// How many samples of a ring are at least `at`; -1 when one falls outside the picture.
// Gives up at `enough`, as the caller only needs to know whether there are that many.
int countAtLeast(const Gray& g, int cx, int cy, const RingOffsets& ring, int at, int enough) {
  bool inside = ringInside(g, cx, cy, ring.reach);
  int count = 0;
  for (auto [dx, dy] : ring.d) {
    int x = cx + dx, y = cy + dy;
    if (!inside && !g.contains(x, y)) return -1;
    if (g.at(x, y) >= at && ++count >= enough) break;
  }
  return count;
}

// One ring of the button test: an inner and an outer ring of equal direction count,
// with the samples also as offsets into the pixel buffer of a picture of that width.
struct StepRing {
  RingOffsets inner, outer;
  int threshold = 0;
  int required = 0;  // the count must exceed this
  int reach = 0;
  std::vector<std::ptrdiff_t> innerAt, outerAt;

  StepRing(int n, double r1, double r2, int threshold, int required, int width)
      : inner(ringOffsets(n, r1)),
        outer(ringOffsets(n, r2)),
        threshold(threshold),
        required(required),
        reach(std::max(inner.reach, outer.reach)) {
    for (int i = 0; i < n; i++) {
      auto [ix, iy] = inner.d[static_cast<size_t>(i)];
      auto [ox, oy] = outer.d[static_cast<size_t>(i)];
      innerAt.push_back(static_cast<std::ptrdiff_t>(iy) * width + ix);
      outerAt.push_back(static_cast<std::ptrdiff_t>(oy) * width + ox);
    }
  }
};

// Counts directions whose luma falls by at least threshold from inner to outer, giving
// up as soon as the required count cannot be reached any more (the score is then 0
// whatever the rest would give). Returns -1 when a sample lies outside the picture
// or the ring cannot pass.
int stepCount(const Gray& g, int cx, int cy, const StepRing& s, bool stopEarly) {
  int n = static_cast<int>(s.inner.d.size());
  int allowedMisses = n - s.required - 1;
  int count = 0, misses = 0;
  if (ringInside(g, cx, cy, s.reach)) {  // the usual case: no bounds to check
    const uint8_t* c = g.pix.data() + static_cast<size_t>(cy) * g.width + cx;
    for (int i = 0; i < n; i++) {
      if (c[s.innerAt[static_cast<size_t>(i)]] - c[s.outerAt[static_cast<size_t>(i)]] >=
          s.threshold) {
        count++;
      } else if (stopEarly && ++misses > allowedMisses) {
        return -1;
      }
    }
    return count;
  }
  for (int i = 0; i < n; i++) {
    auto [ix, iy] = s.inner.d[static_cast<size_t>(i)];
    auto [ox, oy] = s.outer.d[static_cast<size_t>(i)];
    ix += cx, iy += cy, ox += cx, oy += cy;
    if (!g.contains(ix, iy) || !g.contains(ox, oy)) return -1;
    if (g.at(ix, iy) - g.at(ox, oy) >= s.threshold) {
      count++;
    } else if (stopEarly && ++misses > allowedMisses) {
      return -1;
    }
  }
  return count;
}

// The button's three falls in brightness, as multiples of the width.
std::array<StepRing, 3> buttonRings(int W) {
  struct Def {
    int n, threshold;
    double inner, outer;
    int required;
  };
  constexpr Def defs[3] = {
      {32, 15, 0.0334, 0.039, 25}, {32, 8, 0.0418, 0.0474, 25}, {32, 8, 0.05, 0.0585, 23}};
  auto ring = [&](const Def& d) {
    return StepRing(d.n, d.inner * W, d.outer * W, d.threshold, d.required, W);
  };
  return {ring(defs[0]), ring(defs[1]), ring(defs[2])};
}

constexpr int kButtonMinScore = 79;  // the three counts together must exceed this

int buttonScore(const Gray& g, int x, int y, const std::array<StepRing, 3>& rings) {
  int sum = 0;
  for (const StepRing& r : rings) {
    int c = stepCount(g, x, y, r, true);
    if (c <= r.required) return 0;
    sum += c;
  }
  return sum > kButtonMinScore ? sum : 0;
}

// The Home item's rings: a white dot (two small rings) inside a dark surround.
struct HomeRings {
  RingOffsets dotSmall, dotLarge, surround;
};

HomeRings homeRings(int W) {
  return {ringOffsets(12, 0.006 * W), ringOffsets(12, 0.012 * W), ringOffsets(24, 0.047 * W)};
}

constexpr int kBright = 199;  // "white" means brighter than this

// Thresholds of the Home item's rings (see homeIconSurround).
constexpr int kDotTolerance = 30, kDotMedian = 200;
constexpr int kSurroundTolerance = 12, kSurroundWithin = 21, kSurroundBelow = 110;

// Returns the surround's median when a Home icon is centred at (x, y), else -1.
int homeIconSurround(const Gray& g, int x, int y, const HomeRings& r, Scratch& scratch) {
  if (!g.contains(x, y) || g.at(x, y) <= kBright) return -1;
  // Quick rejections implied by the full tests below, which on a white screen would
  // otherwise run at nearly every pixel: more than 21 surround samples within 12 of
  // a median under 110 leaves at most 2 samples at 122 or above; 12 dot samples
  // within 30 of a median of at least 200 are all at least 170.
  const int surroundSpare = static_cast<int>(r.surround.d.size()) - kSurroundWithin;
  int light = countAtLeast(g, x, y, r.surround, kSurroundBelow + kSurroundTolerance, surroundSpare);
  if (light < 0 || light >= surroundSpare) return -1;
  for (const RingOffsets* dot : {&r.dotSmall, &r.dotLarge}) {
    int n = static_cast<int>(dot->d.size());
    if (countAtLeast(g, x, y, *dot, kDotMedian - kDotTolerance, n) != n) return -1;
  }

  for (const RingOffsets* dot : {&r.dotSmall, &r.dotLarge}) {
    Gray::Ring c = circleWith(g, x, y, *dot, kDotTolerance, scratch);
    if (!c.ok || c.within != static_cast<int>(dot->d.size()) || c.median < kDotMedian) return -1;
  }
  Gray::Ring s = circleWith(g, x, y, r.surround, kSurroundTolerance, scratch);
  if (!s.ok || s.within <= kSurroundWithin || s.median >= kSurroundBelow) return -1;
  return s.median;
}

// Points around the Home item that lie on the menu's background, as multiples of
// the width; they tell the Home item from any other white dot on a dark patch.
constexpr std::array<std::pair<double, double>, 6> kMenuBackground = {
    {{0, -0.17}, {0, -0.28}, {-0.153, 0.084}, {0.153, 0.084}, {-0.28, -0.17}, {0, 0.125}}};
constexpr int kBackgroundTolerance = 8;

// Floor division, so that -1 and 0 fall into different cells.
int64_t cellOf(int v, int cell) {
  return v >= 0 ? v / cell : -((-static_cast<int64_t>(v) + cell - 1) / cell);
}

// Occupied cells of a grid, numbered in the order they are first added. A dense table
// over the cells' bounding box serves points from one picture; points spread too far
// for a table fall back to hashing.
class CellIndex {
 public:
  // Dense over cells [cx0, cx0 + w) x [cy0, cy0 + h); every added cell must lie there.
  CellIndex(int64_t cx0, int64_t cy0, int64_t w, int64_t h)
      : x0_(cx0), y0_(cy0), w_(w), h_(h), dense_(static_cast<size_t>(w * h), -1) {}
  CellIndex() = default;  // hashed

  static CellIndex around(const std::vector<Point>& points, int cell) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t minX = kMax, minY = kMax, maxX = -kMax, maxY = -kMax;
    for (auto [x, y] : points) {
      minX = std::min(minX, cellOf(x, cell));
      maxX = std::max(maxX, cellOf(x, cell));
      minY = std::min(minY, cellOf(y, cell));
      maxY = std::max(maxY, cellOf(y, cell));
    }
    int64_t w = maxX - minX + 1, h = maxY - minY + 1;
    // Dense when the table is not much bigger than the input itself.
    constexpr int64_t kSide = int64_t{1} << 20;
    if (w <= kSide && h <= kSide && w * h <= 4 * static_cast<int64_t>(points.size()) + (1 << 16))
      return CellIndex(minX, minY, w, h);
    return CellIndex();
  }

  size_t size() const { return cells_.size(); }
  std::pair<int64_t, int64_t> coords(int c) const { return cells_[static_cast<size_t>(c)]; }

  // The cell's number; a cell seen for the first time gets the next one.
  int add(int64_t cx, int64_t cy) {
    int* slot = dense_.empty() ? &hashed_.try_emplace(key(cx, cy), -1).first->second
                               : &dense_[static_cast<size_t>((cy - y0_) * w_ + (cx - x0_))];
    if (*slot < 0) {
      *slot = static_cast<int>(cells_.size());
      cells_.emplace_back(cx, cy);
    }
    return *slot;
  }

  // The cell's number, or -1 when nothing was added there.
  int find(int64_t cx, int64_t cy) const {
    if (!dense_.empty()) {
      if (cx < x0_ || cy < y0_ || cx >= x0_ + w_ || cy >= y0_ + h_) return -1;
      return dense_[static_cast<size_t>((cy - y0_) * w_ + (cx - x0_))];
    }
    auto it = hashed_.find(key(cx, cy));
    return it == hashed_.end() ? -1 : it->second;
  }

 private:
  static uint64_t key(int64_t cx, int64_t cy) {
    return (static_cast<uint64_t>(cy) << 32) ^ static_cast<uint32_t>(cx);
  }

  int64_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  std::vector<int> dense_;
  std::unordered_map<uint64_t, int> hashed_;
  std::vector<std::pair<int64_t, int64_t>> cells_;
};

// Groups occupied cells that touch (diagonals included) by flood fill. Each cell
// gets the number of its group's first cell, so groups are ordered as first found.
std::vector<int> groupCells(const CellIndex& cells) {
  std::vector<int> groupOf(cells.size(), -1);
  std::vector<int> stack;
  for (int start = 0; start < static_cast<int>(cells.size()); start++) {
    if (groupOf[static_cast<size_t>(start)] >= 0) continue;
    groupOf[static_cast<size_t>(start)] = start;
    stack.assign(1, start);
    while (!stack.empty()) {
      auto [cx, cy] = cells.coords(stack.back());
      stack.pop_back();
      for (int64_t dy = -1; dy <= 1; dy++)
        for (int64_t dx = -1; dx <= 1; dx++) {
          int n = cells.find(cx + dx, cy + dy);
          if (n < 0 || groupOf[static_cast<size_t>(n)] >= 0) continue;
          groupOf[static_cast<size_t>(n)] = start;
          stack.push_back(n);
        }
    }
  }
  return groupOf;
}

// The group with the most points; of equal groups the first found.
int biggestGroup(const std::vector<int>& groupOf, const std::vector<int64_t>& pointsIn) {
  std::vector<int64_t> size(groupOf.size(), 0);
  for (size_t c = 0; c < groupOf.size(); c++) size[static_cast<size_t>(groupOf[c])] += pointsIn[c];
  int best = -1;
  for (size_t g = 0; g < size.size(); g++)
    if (best < 0 || size[g] > size[static_cast<size_t>(best)]) best = static_cast<int>(g);
  return best;
}

}  // namespace

Gray::Ring Gray::circle(int cx, int cy, int n, int tol, double r) const {
  if (!usable(*this) || farOff(cx, cy)) return {};
  Scratch scratch;
  return circleWith(*this, cx, cy, ringOffsets(n, r), tol, scratch);
}

Gray::Steps Gray::steps(int cx, int cy, int n, int threshold, double r1, double r2) const {
  if (!usable(*this) || farOff(cx, cy)) return {};
  StepRing s(std::max(n, 0), r1, r2, threshold, 0, width);
  int c = stepCount(*this, cx, cy, s, false);
  if (c < 0) return {};
  return {c, true};
}

Gray ToGray(const video::Image& frame) {
  Gray g;
  if (!usable(&frame)) return g;
  g.width = frame.width;
  g.height = frame.height;
  size_t n = static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height);
  g.pix.resize(n);
  const uint8_t* p = frame.pix.data();
  uint8_t* out = g.pix.data();
  // The same rounded weights as luma(), rearranged so that every step fits 16-bit
  // lanes (which the compiler can vectorise on any target):
  //   sum = 299R + 587G + 114B + 500 = 256(R + 2G) + low, low = 43R + 75G + 114B + 500
  //   sum / 8 = 32(R + 2G) + low / 8           (at most 31 937)
  //   sum / 1000 = (sum / 8) / 125 = ((sum / 8) * 33555) >> 22, exact for sums to 255 500.
  for (size_t i = 0; i < n; i++) {
    uint16_t r = p[4 * i], gr = p[4 * i + 1], b = p[4 * i + 2];
    uint16_t low = static_cast<uint16_t>(43 * r + 75 * gr + 114 * b + 500);
    uint16_t eighth = static_cast<uint16_t>(32 * (r + 2 * gr) + (low >> 3));
    uint16_t hi = static_cast<uint16_t>((static_cast<uint32_t>(eighth) * 33555u) >> 16);
    out[i] = static_cast<uint8_t>(hi >> 6);
  }
  return g;
}

bool Changed(Frame a, Frame b, double f) {
  if (a == b) return false;
  if (!usable(a) || !usable(b) || a->width != b->width || a->height != b->height) return true;
  constexpr int kGrid = 64;
  constexpr int kLumaNoise = 24;  // video noise and compression shimmer stay below this
  int W = a->width, H = a->height, differing = 0;
  for (int i = 0; i < kGrid; i++) {
    int y = static_cast<int>(static_cast<int64_t>(H) * i / kGrid);
    for (int j = 0; j < kGrid; j++) {
      int x = static_cast<int>(static_cast<int64_t>(W) * j / kGrid);
      if (std::abs(luma(a->at(x, y)) - luma(b->at(x, y))) > kLumaNoise) differing++;
    }
  }
  return f * (kGrid * kGrid) < differing;
}

Found LocateBack(Frame before, Frame after, Frame back, double cx, double cy, double shift,
                 double hx, double hy) {
  if (!usable(before) || !usable(after) || before->width != after->width ||
      before->height != after->height)
    return {};
  const int W = before->width, H = before->height;
  if (back != nullptr && (!usable(back) || back->width != W || back->height != H)) back = nullptr;

  // The status bar (clock, signal) changes on its own, so the top 5 % is never searched.
  int x0 = truncClamped((cx - hx) * W, 0, W);
  int x1 = truncClamped((cx + hx) * W, 0, W);
  int y0 = std::max(truncClamped(0.05 * H, 0, H), truncClamped((cy - hy) * H, 0, H));
  int y1 = truncClamped((cy + hy) * H, 0, H);
  if (x0 >= x1 || y0 >= y1) return {};

  constexpr int kPointerContrast = 30;
  constexpr int kBlock = 16;  // pixels compared at once while frames agree
  // The changed pixels are grouped as biggestBlob groups points, but each cell keeps
  // only sums and extents: a page scroll changes millions of pixels and storing
  // them all would cost more than the search itself.
  const int cell = std::max(4, W / 80);
  CellIndex cells(x0 / cell, y0 / cell, (x1 - 1) / cell - x0 / cell + 1,
                  (y1 - 1) / cell - y0 / cell + 1);
  struct Stats {
    int64_t n = 0, sumX = 0, sumY = 0;
    int minX = std::numeric_limits<int>::max(), maxX = -1;
    int minY = std::numeric_limits<int>::max(), maxY = -1;
  };
  std::vector<Stats> stats;
  for (int y = y0; y < y1; y++) {
    const uint8_t* pb = before->at(x0, y);
    const uint8_t* pa = after->at(x0, y);
    const uint8_t* pk = back ? back->at(x0, y) : nullptr;
    for (int x = x0; x < x1; x++, pb += 4, pa += 4) {
      // Most of two frames is identical: skip equal runs a block at a time.
      if ((x - x0) % kBlock == 0 && x + kBlock <= x1 && std::memcmp(pb, pa, kBlock * 4) == 0) {
        x += kBlock - 1;
        pb += (kBlock - 1) * 4;
        pa += (kBlock - 1) * 4;
        continue;
      }
      if (std::memcmp(pb, pa, 3) == 0) continue;  // same colour: no luma change
      int lb = luma(pb), la = luma(pa);
      if (std::abs(lb - la) <= kPointerContrast) continue;
      if (pk) {
        // The change must go away when the pointer moves back.
        int lk = luma(pk + static_cast<ptrdiff_t>(x - x0) * 4);
        if (std::abs(lk - la) <= kPointerContrast || std::abs(lk - lb) > kPointerContrast) continue;
      }
      int c = cells.add(x / cell, y / cell);
      if (static_cast<size_t>(c) == stats.size()) stats.emplace_back();
      Stats& st = stats[static_cast<size_t>(c)];
      st.n++;
      st.sumX += x;
      st.sumY += y;
      st.minX = std::min(st.minX, x);
      st.maxX = std::max(st.maxX, x);
      st.minY = std::min(st.minY, y);
      st.maxY = std::max(st.maxY, y);
    }
  }
  if (stats.empty()) return {};

  const std::vector<int> groupOf = groupCells(cells);
  std::vector<int64_t> pointsIn(stats.size());
  for (size_t c = 0; c < stats.size(); c++) pointsIn[c] = stats[c].n;
  const int best = biggestGroup(groupOf, pointsIn);
  auto add = [](Stats& into, const Stats& st) {
    into.n += st.n;
    into.sumX += st.sumX;
    into.sumY += st.sumY;
    into.minX = std::min(into.minX, st.minX);
    into.maxX = std::max(into.maxX, st.maxX);
    into.minY = std::min(into.minY, st.minY);
    into.maxY = std::max(into.maxY, st.maxY);
  };
  std::vector<Stats> groups(stats.size());
  for (size_t c = 0; c < stats.size(); c++) add(groups[static_cast<size_t>(groupOf[c])], stats[c]);
  Stats blob = groups[static_cast<size_t>(best)];
  // A move longer than the pointer is wide leaves it at two places with background
  // between: two blobs of about the same size side by side, both the pointer.
  const double reach = std::max(3 * std::fabs(shift) * W, 2.0 * (blob.maxX - blob.minX + 1));
  const Stats* partner = nullptr;
  double partnerDx = 0;
  for (size_t g = 0; g < groups.size(); g++) {
    const Stats& o = groups[g];
    if (static_cast<int>(g) == best || o.n == 0 || o.n * 4 < blob.n) continue;
    double dx =
        std::fabs(static_cast<double>(o.sumX) / o.n - static_cast<double>(blob.sumX) / blob.n);
    double dy =
        std::fabs(static_cast<double>(o.sumY) / o.n - static_cast<double>(blob.sumY) / blob.n);
    if (dy > (blob.maxY - blob.minY + 1) / 2.0 || dx > reach) continue;
    if (!partner || dx < partnerDx) partner = &o, partnerDx = dx;
  }
  if (partner) add(blob, *partner);

  constexpr int64_t kMinPoints = 15;
  const int64_t windowArea = static_cast<int64_t>(x1 - x0) * (y1 - y0);
  if (blob.n < kMinPoints || blob.n > windowArea / 4) return {};
  // A pointer is small: a wide or tall blob is a scroll, an animation or a new page.
  if (blob.maxX - blob.minX > 0.15 * W || blob.maxY - blob.minY > 0.07 * H) return {};
  double n = static_cast<double>(blob.n);
  // The blob covers the pointer at both places, so its centre is half the move along.
  double moved = static_cast<double>((blob.maxX - blob.minX) - (blob.maxY - blob.minY)) / W;
  return {true, blob.sumX / n / W - shift / 2, blob.sumY / n / H, moved};
}

std::vector<Point> biggestBlob(const std::vector<Point>& points, int cell) {
  if (points.empty()) return {};
  cell = std::max(cell, 1);
  CellIndex cells = CellIndex::around(points, cell);
  std::vector<int> cellOfPoint;
  cellOfPoint.reserve(points.size());
  for (auto [x, y] : points) cellOfPoint.push_back(cells.add(cellOf(x, cell), cellOf(y, cell)));
  std::vector<int64_t> pointsIn(cells.size(), 0);
  for (int c : cellOfPoint) pointsIn[static_cast<size_t>(c)]++;
  const std::vector<int> blobOf = groupCells(cells);
  const int best = biggestGroup(blobOf, pointsIn);
  std::vector<Point> blob;
  for (size_t i = 0; i < points.size(); i++)
    if (blobOf[static_cast<size_t>(cellOfPoint[i])] == best) blob.push_back(points[i]);
  return blob;
}

int assistiveButtonAt(const Gray& g, int x, int y) {
  // A centre outside the picture always has a sample outside it: no button there.
  if (!usable(g) || !g.contains(x, y)) return 0;
  return buttonScore(g, x, y, buttonRings(g.width));
}

constexpr int kMinSearchSize = 200;  // smaller pictures are no phone screen

Found FindAssistiveButton(Frame frame) {
  if (!usable(frame) || frame->width < kMinSearchSize || frame->height < kMinSearchSize) return {};
  Gray g = ToGray(*frame);
  const int W = g.width, H = g.height;
  const auto rings = buttonRings(W);
  const int m = static_cast<int>(0.04 * W);
  // The button rests against the left or the right edge of the screen.
  const std::array<std::pair<int, int>, 2> bands = {
      {{static_cast<int>(0.05 * W), static_cast<int>(0.16 * W)},
       {static_cast<int>(0.84 * W), static_cast<int>(0.95 * W)}}};
  int best = 0;
  int64_t sumX = 0, sumY = 0, count = 0;
  for (auto [from, to] : bands)
    for (int y = m; y < H - m; y++)
      for (int x = from; x <= to; x++) {
        int score = buttonScore(g, x, y, rings);
        if (score > best) {
          best = score;
          sumX = x;
          sumY = y;
          count = 1;
        } else if (score > 0 && score == best) {
          sumX += x;
          sumY += y;
          count++;
        }
      }
  if (best <= 0) return {};
  return {true, static_cast<double>(sumX) / count / W, static_cast<double>(sumY) / count / H};
}

bool homeIconAt(const Gray& g, int x, int y) {
  if (!usable(g)) return false;
  Scratch scratch;
  return homeIconSurround(g, x, y, homeRings(g.width), scratch) >= 0;
}

Found FindAssistiveHome(Frame frame) {
  if (!usable(frame) || frame->width < kMinSearchSize || frame->height < kMinSearchSize) return {};
  Gray g = ToGray(*frame);
  const int W = g.width, H = g.height;
  const HomeRings rings = homeRings(W);
  std::array<std::pair<int, int>, kMenuBackground.size()> around;
  for (size_t i = 0; i < around.size(); i++)
    around[i] = {static_cast<int>(std::lround(kMenuBackground[i].first * W)),
                 static_cast<int>(std::lround(kMenuBackground[i].second * W))};
  Scratch scratch;
  int64_t sumX = 0, sumY = 0, count = 0;
  for (int y = 0; y < H; y += 2) {
    const uint8_t* row = g.pix.data() + static_cast<size_t>(y) * W;
    for (int x = 0; x < W; x += 2) {
      if (row[x] <= kBright) continue;
      int b = homeIconSurround(g, x, y, rings, scratch);
      if (b < 0) continue;
      bool onMenu = std::all_of(around.begin(), around.end(), [&](auto d) {
        int px = x + d.first, py = y + d.second;
        return g.contains(px, py) && std::abs(g.at(px, py) - b) <= kBackgroundTolerance;
      });
      if (!onMenu) continue;
      sumX += x;
      sumY += y;
      count++;
    }
  }
  if (count == 0) return {};
  return {true, static_cast<double>(sumX) / count / W, static_cast<double>(sumY) / count / H};
}

}  // namespace tapline::pointer
