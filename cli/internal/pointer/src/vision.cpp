#include "pointer/vision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

Gray::Ring circleWith(const Gray& g, int cx, int cy, const RingOffsets& ring, int tol,
                      std::vector<int>& scratch) {
  Gray::Ring res;
  if (ring.d.empty() || !sampleRing(g, cx, cy, ring, scratch)) return res;
  std::vector<int> sorted = scratch;
  auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), mid, sorted.end());
  res.median = *mid;
  for (int v : scratch)
    if (std::abs(v - res.median) <= tol) res.within++;
  res.ok = true;
  return res;
}

// One ring of the button test: an inner and an outer ring of equal direction count.
struct StepRing {
  RingOffsets inner, outer;
  int threshold = 0;
  int required = 0;  // the count must exceed this
};

// Counts directions whose luma falls by at least threshold from inner to outer, giving
// up as soon as the required count cannot be reached any more (the score is then 0
// whatever the rest would give). Returns -1 when a sample lies outside the picture
// or the ring cannot pass.
int stepCount(const Gray& g, int cx, int cy, const StepRing& s, bool stopEarly) {
  int reach = std::max(s.inner.reach, s.outer.reach);
  bool inside = ringInside(g, cx, cy, reach);
  int n = static_cast<int>(s.inner.d.size());
  int allowedMisses = n - s.required - 1;
  int count = 0, misses = 0;
  for (int i = 0; i < n; i++) {
    auto [ix, iy] = s.inner.d[static_cast<size_t>(i)];
    auto [ox, oy] = s.outer.d[static_cast<size_t>(i)];
    ix += cx, iy += cy, ox += cx, oy += cy;
    if (!inside && (!g.contains(ix, iy) || !g.contains(ox, oy))) return -1;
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
  std::array<StepRing, 3> rings;
  for (size_t i = 0; i < 3; i++) {
    rings[i].inner = ringOffsets(defs[i].n, defs[i].inner * W);
    rings[i].outer = ringOffsets(defs[i].n, defs[i].outer * W);
    rings[i].threshold = defs[i].threshold;
    rings[i].required = defs[i].required;
  }
  return rings;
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

// Returns the surround's median when a Home icon is centred at (x, y), else -1.
int homeIconSurround(const Gray& g, int x, int y, const HomeRings& r, std::vector<int>& scratch) {
  if (!g.contains(x, y) || g.at(x, y) <= kBright) return -1;
  for (const RingOffsets* dot : {&r.dotSmall, &r.dotLarge}) {
    Gray::Ring c = circleWith(g, x, y, *dot, 30, scratch);
    if (!c.ok || c.within != static_cast<int>(dot->d.size()) || c.median < 200) return -1;
  }
  Gray::Ring s = circleWith(g, x, y, r.surround, 12, scratch);
  if (!s.ok || s.within <= 21 || s.median >= 110) return -1;
  return s.median;
}

// Points around the Home item that lie on the menu's background, as multiples of
// the width; they tell the Home item from any other white dot on a dark patch.
constexpr std::array<std::pair<double, double>, 6> kMenuBackground = {
    {{0, -0.17}, {0, -0.28}, {-0.153, 0.084}, {0.153, 0.084}, {-0.28, -0.17}, {0, 0.125}}};
constexpr int kBackgroundTolerance = 8;

}  // namespace

Gray::Ring Gray::circle(int cx, int cy, int n, int tol, double r) const {
  std::vector<int> scratch;
  return circleWith(*this, cx, cy, ringOffsets(n, r), tol, scratch);
}

Gray::Steps Gray::steps(int cx, int cy, int n, int threshold, double r1, double r2) const {
  StepRing s{ringOffsets(n, r1), ringOffsets(n, r2), threshold, 0};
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
  for (size_t i = 0; i < n; i++, p += 4) g.pix[i] = static_cast<uint8_t>(luma(p));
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
  std::vector<Point> points;
  for (int y = y0; y < y1; y++) {
    const uint8_t* pb = before->at(x0, y);
    const uint8_t* pa = after->at(x0, y);
    const uint8_t* pk = back ? back->at(x0, y) : nullptr;
    for (int x = x0; x < x1; x++, pb += 4, pa += 4) {
      const uint8_t* k = pk ? pk + static_cast<ptrdiff_t>(x - x0) * 4 : nullptr;
      if (std::memcmp(pb, pa, 3) == 0) continue;  // same colour: no luma change
      int lb = luma(pb), la = luma(pa);
      if (std::abs(lb - la) <= kPointerContrast) continue;
      if (k) {
        // The change must go away when the pointer moves back.
        int lk = luma(k);
        if (std::abs(lk - la) <= kPointerContrast || std::abs(lk - lb) > kPointerContrast) continue;
      }
      points.emplace_back(x, y);
    }
  }

  std::vector<Point> blob = biggestBlob(points, std::max(4, W / 80));
  constexpr size_t kMinPoints = 15;
  const int64_t windowArea = static_cast<int64_t>(x1 - x0) * (y1 - y0);
  if (blob.size() < kMinPoints || static_cast<int64_t>(blob.size()) > windowArea / 4) return {};
  int minX = W, maxX = -1, minY = H, maxY = -1;
  double sumX = 0, sumY = 0;
  for (auto [x, y] : blob) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
    sumX += x;
    sumY += y;
  }
  // A pointer is small: a wide or tall blob is a scroll, an animation or a new page.
  if (maxX - minX > 0.15 * W || maxY - minY > 0.07 * H) return {};
  double n = static_cast<double>(blob.size());
  // The blob covers the pointer at both places, so its centre is half the move along.
  return {true, sumX / n / W - shift / 2, sumY / n / H};
}

std::vector<Point> biggestBlob(const std::vector<Point>& points, int cell) {
  if (points.empty()) return {};
  cell = std::max(cell, 1);
  auto cellOf = [cell](int v) {  // floor division, so that -1 and 0 are different cells
    return v >= 0 ? v / cell : -((-static_cast<int64_t>(v) + cell - 1) / cell);
  };
  auto key = [](int64_t cx, int64_t cy) {
    return (static_cast<uint64_t>(cy) << 32) ^ static_cast<uint32_t>(cx);
  };

  // Occupied cells in order of first appearance, each with its points.
  std::unordered_map<uint64_t, int> index;
  std::vector<std::pair<int64_t, int64_t>> cells;
  std::vector<int> cellOfPoint(points.size());
  index.reserve(points.size() / 8 + 16);
  for (size_t i = 0; i < points.size(); i++) {
    int64_t cx = cellOf(points[i].first), cy = cellOf(points[i].second);
    auto [it, fresh] = index.try_emplace(key(cx, cy), static_cast<int>(cells.size()));
    if (fresh) cells.emplace_back(cx, cy);
    cellOfPoint[i] = it->second;
  }
  std::vector<int> pointsIn(cells.size(), 0);
  for (int c : cellOfPoint) pointsIn[static_cast<size_t>(c)]++;

  // Flood fill over the 8 neighbours of each cell; component ids follow visit order.
  std::vector<int> component(cells.size(), -1);
  int best = -1;
  int64_t bestSize = 0;
  std::vector<int> stack;
  for (size_t start = 0; start < cells.size(); start++) {
    if (component[start] >= 0) continue;
    int id = static_cast<int>(start);
    int64_t size = 0;
    component[start] = id;
    stack.assign(1, static_cast<int>(start));
    while (!stack.empty()) {
      int c = stack.back();
      stack.pop_back();
      size += pointsIn[static_cast<size_t>(c)];
      auto [cx, cy] = cells[static_cast<size_t>(c)];
      for (int64_t dy = -1; dy <= 1; dy++)
        for (int64_t dx = -1; dx <= 1; dx++) {
          if (dx == 0 && dy == 0) continue;
          auto it = index.find(key(cx + dx, cy + dy));
          if (it == index.end() || component[static_cast<size_t>(it->second)] >= 0) continue;
          component[static_cast<size_t>(it->second)] = id;
          stack.push_back(it->second);
        }
    }
    if (size > bestSize) {
      bestSize = size;
      best = id;
    }
  }

  std::vector<Point> blob;
  blob.reserve(static_cast<size_t>(bestSize));
  for (size_t i = 0; i < points.size(); i++)
    if (component[static_cast<size_t>(cellOfPoint[i])] == best) blob.push_back(points[i]);
  return blob;
}

int assistiveButtonAt(const Gray& g, int x, int y) {
  if (g.width <= 0 || g.height <= 0) return 0;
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
  if (g.width <= 0 || g.height <= 0) return false;
  std::vector<int> scratch;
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
  std::vector<int> scratch;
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
