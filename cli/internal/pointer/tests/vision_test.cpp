/*
 * Tests the searches that find the pointer, the AssistiveTouch button and the menu's Home item in
 * pictures of the screen. The first tests check the building blocks on small pictures: grey
 * conversion, change detection, grouping of points and samples round a circle. Later ones draw
 * shapes with known centres, and compare the pointer search with a plain reference version written
 * out here. The last group drives a simulated phone with moves and clicks, renders it, and checks
 * that things are found where the phone has them.
 */
#include "tapline/pointer/vision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "screen.h"  // the simulated phone's layout: where it draws what
#include "sim/phone/phone.h"

namespace tapline::pointer {
namespace {

using video::Image;

struct Rgb {
  uint8_t r, g, b;
};

Image filled(int w, int h, Rgb c) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  return img;
}

// Pixels outside the picture are dropped silently, so rect and disc may be drawn partly or wholly
// off the edge. Alpha stays as it was.
void put(Image& img, int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
  uint8_t* p = img.at(x, y);
  p[0] = c.r, p[1] = c.g, p[2] = c.b;
}

// x1 and y1 are excluded: a rectangle from 100 to 115 has 15 columns, the last one at 114. The
// limit tests below count on this.
void rect(Image& img, int x0, int y0, int x1, int y1, Rgb c) {
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) put(img, x, y, c);
}

// The loops run over the bounding box with a pixel to spare, because the casts cut off fractions;
// the distance test decides what belongs to the disc.
void disc(Image& img, double cx, double cy, double r, Rgb c) {
  for (int y = static_cast<int>(cy - r) - 1; y <= static_cast<int>(cy + r) + 1; y++)
    for (int x = static_cast<int>(cx - r) - 1; x <= static_cast<int>(cx + r) + 1; x++)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) put(img, x, y, c);
}

Gray grayOf(const Image& img) {
  return ToGray(img);
}

// ---------------------------------------------------------------- ToGray

struct GrayCase {
  Rgb c;
  uint8_t alpha;
  int luma;
};

// Weights are 299, 587 and 114 in a thousand, rounded to the nearest. Pure red gives 76.245 and so
// 76, pure green 149.685 and so 150, and (10, 20, 30) gives 18.15 and so 18.
TEST(ToGray, WeightsAndRounding) {
  const GrayCase cases[] = {
      {{0, 0, 0}, 255, 0},     {{255, 255, 255}, 255, 255}, {{255, 0, 0}, 255, 76},
      {{0, 255, 0}, 255, 150}, {{0, 0, 255}, 255, 29},      {{2, 0, 0}, 255, 1},  // 0.598 rounds up
      {{1, 0, 0}, 255, 0},     {{10, 20, 30}, 0, 18},  // alpha plays no part
  };
  for (const auto& tc : cases) {
    // Width and height differ, so a mix-up of the two would show.
    Image img = filled(3, 2, tc.c);
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) img.at(x, y)[3] = tc.alpha;
    Gray g = ToGray(img);
    ASSERT_EQ(g.width, 3);
    ASSERT_EQ(g.height, 2);
    ASSERT_EQ(g.pix.size(), 6u);
    for (uint8_t v : g.pix)
      EXPECT_EQ(v, tc.luma) << int(tc.c.r) << "," << int(tc.c.g) << "," << int(tc.c.b);
  }
}

// Goes through all 256 x 256 x 256 colours, with red across, green down and one picture for each
// blue. This catches a faster formula that is off by one for a few colours.
TEST(ToGray, EveryColourMatchesTheRoundedWeights) {
  Image img(256, 256);
  for (int b = 0; b < 256; b++) {
    for (int y = 0; y < 256; y++)
      for (int x = 0; x < 256; x++) {
        uint8_t* p = img.at(x, y);
        p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y),
        p[2] = static_cast<uint8_t>(b);
      }
    Gray g = ToGray(img);
    for (int y = 0; y < 256; y++)
      for (int x = 0; x < 256; x++) {
        int want = (299 * x + 587 * y + 114 * b + 500) / 1000;
        // ASSERT stops at the first wrong colour; EXPECT could print millions of lines.
        ASSERT_EQ(g.at(x, y), want) << "rgb " << x << "," << y << "," << b;
      }
  }
}

TEST(ToGray, KeepsRowOrder) {
  Image img = filled(2, 3, {0, 0, 0});
  put(img, 1, 2, {255, 255, 255});
  Gray g = ToGray(img);
  EXPECT_EQ(g.at(1, 2), 255);
  // Pixels are stored row by row: (1, 2) in a picture 2 wide is index 2 x 2 + 1 = 5.
  EXPECT_EQ(g.pix[5], 255);
  EXPECT_EQ(g.at(0, 0), 0);
}

// ---------------------------------------------------------------- Changed

// A 128 x 128 frame samples every second pixel of every second row; this marks the
// first k samples (row by row) with a luma step of `by`.
Image withChangedSamples(const Image& base, int k, int by) {
  Image img = base;
  for (int s = 0; s < k; s++) {
    // There are 64 samples to a row, so sample 65 is the second one of the second sampled row, at
    // pixel (2, 2).
    int x = 2 * (s % 64), y = 2 * (s / 64);
    // The step is counted from luma 100, so the base picture must be that grey. With equal
    // channels the luma is the channel value itself.
    uint8_t v = static_cast<uint8_t>(100 + by);
    put(img, x, y, {v, v, v});
  }
  return img;
}

// A fraction of 0 is the strictest setting: even there the count of changed samples, 0, must
// exceed the limit, so equal pictures do not count as changed.
TEST(Changed, IdenticalFramesNeverChangedForAnyFraction) {
  Image a = filled(128, 128, {100, 100, 100});
  disc(a, 60, 60, 20, {250, 10, 10});
  Image b = a;
  for (double f : {0.0, 0.05, 0.5, 1.0}) {
    EXPECT_FALSE(Changed(&a, &b, f)) << f;
    EXPECT_FALSE(Changed(&a, &a, f)) << f;
  }
}

// Frames that cannot be compared count as changed, even at 1.0, a fraction that no number of
// changed samples can exceed.
TEST(Changed, AbsentOrDifferentSizes) {
  Image a = filled(128, 128, {100, 100, 100});
  Image wider = filled(129, 128, {100, 100, 100});
  Image taller = filled(128, 129, {100, 100, 100});
  EXPECT_TRUE(Changed(&a, &wider, 1.0));
  EXPECT_TRUE(Changed(&taller, &a, 1.0));
  EXPECT_TRUE(Changed(&a, nullptr, 1.0));
  EXPECT_TRUE(Changed(nullptr, &a, 1.0));
  EXPECT_FALSE(Changed(nullptr, nullptr, 0.0));  // the very same (absent) picture
}

struct ChangedCase {
  int samples;  // how many of the 4096 samples change
  int by;       // luma step
  double f;
  bool changed;
};

// Both limits must be exceeded, not just met. At 0.05, 204 samples stay under 204.8 and 205 pass
// it; at 1.0 even 4096 of 4096 is not more than the limit; at 0.999 the limit is 4091.9, so 4095
// is enough.
TEST(Changed, CountsSamplesThatStepByMoreThan24) {
  const ChangedCase cases[] = {
      {204, 50, 0.05, false}, {205, 50, 0.05, true},  // 0.05 x 4096 = 204.8
      {4096, 24, 0.0, false}, {1, 25, 0.0, true},     // noise up to 24 does not count
      {4096, 50, 1.0, false}, {4095, 50, 0.999, true},
  };
  Image base = filled(128, 128, {100, 100, 100});
  for (const auto& tc : cases) {
    Image other = withChangedSamples(base, tc.samples, tc.by);
    EXPECT_EQ(Changed(&base, &other, tc.f), tc.changed)
        << tc.samples << " samples by " << tc.by << " at f=" << tc.f;
  }
}

TEST(Changed, OnlyGridSamplesMatter) {
  Image a = filled(128, 128, {100, 100, 100});
  Image b = a;
  for (int y = 1; y < 128; y += 2)  // every odd row: never sampled
    rect(b, 0, y, 128, y + 1, {255, 255, 255});
  EXPECT_FALSE(Changed(&a, &b, 0.0));
}

// ---------------------------------------------------------------- biggestBlob

using Points = std::vector<Point>;

// cell is the side of the squares into which points are sorted. Points join when their squares are
// the same or touch, also at a corner.
struct BlobCase {
  const char* name;
  Points points;
  int cell;
  Points want;  // in input order
};

// With cells of 4, (4, 4) lies in cell (1, 1), which touches (0, 0) at its corner, while (8, 0)
// lies in cell (2, 0) with an empty one between. With cells of 5, (8, 0) moves to cell (1, 0) and
// joins.
TEST(BiggestBlob, Table) {
  const BlobCase cases[] = {
      {"empty", {}, 4, {}},
      {"single point", {{5, 5}}, 4, {{5, 5}}},
      {"bigger of two far groups",
       {{0, 0}, {1, 0}, {40, 40}, {41, 40}, {42, 40}},
       4,
       {{40, 40}, {41, 40}, {42, 40}}},
      {"diagonal cells join", {{0, 0}, {4, 4}, {40, 0}}, 4, {{0, 0}, {4, 4}}},
      {"a gap of one cell separates", {{0, 0}, {1, 1}, {8, 0}}, 4, {{0, 0}, {1, 1}}},
      {"counts points, not cells",
       {{0, 0}, {4, 0}, {8, 0}, {40, 40}, {41, 40}, {40, 41}, {41, 41}},
       4,
       {{40, 40}, {41, 40}, {40, 41}, {41, 41}}},
      {"chain over many cells",
       {{0, 0}, {5, 0}, {10, 0}, {15, 0}, {99, 99}},
       5,
       {{0, 0}, {5, 0}, {10, 0}, {15, 0}}},
      {"bigger cells join more", {{0, 0}, {8, 0}, {30, 30}}, 5, {{0, 0}, {8, 0}}},
      {"negative coordinates round down to their cells",
       {{-5, -5}, {-1, -1}, {0, 0}, {40, 40}, {3, -9}},
       4,
       {{-5, -5}, {-1, -1}, {0, 0}}},
      {"points spread too far for a table",
       {{0, 0}, {1, 1}, {2000000000, 2000000000}, {-2000000000, 7}},
       1,
       {{0, 0}, {1, 1}}},
  };
  // The negative row needs rounding down: (3, -9) is then in cell (0, -3), two away from (-1, -1).
  // Cutting off the fraction would put it in (0, -2), next to the cell (-1, -1) that (-5, -5)
  // would then get, and wrongly join them.
  for (const auto& tc : cases) EXPECT_EQ(biggestBlob(tc.points, tc.cell), tc.want) << tc.name;
}

// Which of two equal groups wins is left open, but the result must be one whole group and not a
// mixture.
TEST(BiggestBlob, EqualBlobsGiveOneOfThemWhole) {
  const Points a{{0, 0}, {1, 0}}, b{{50, 50}, {51, 50}};
  Points all = a;
  all.insert(all.end(), b.begin(), b.end());
  Points got = biggestBlob(all, 4);
  EXPECT_TRUE(got == a || got == b);
}

// ---------------------------------------------------------------- circle and steps

TEST(Circle, SamplesRoundHalfAwayFromZero) {
  // At radius 2.5 the four axis samples land 3 pixels out (2.5 rounds to 3, -2.5 to -3).
  Gray g{11, 11, std::vector<uint8_t>(121, 0)};
  for (auto [x, y] : {Point{8, 5}, Point{2, 5}, Point{5, 8}, Point{5, 2}})
    g.pix[static_cast<size_t>(y) * 11 + x] = 200;
  // The arguments are the centre, the number of samples, the tolerance and the radius. Rounding
  // 2.5 to 2 would read the black pixels one step further in and give a median of 0.
  Gray::Ring r = g.circle(5, 5, 4, 0, 2.5);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.median, 200);
  EXPECT_EQ(r.within, 4);
}

TEST(Circle, MedianIsTheMiddleSampleAndCountsWithinTolerance) {
  // Eight samples at radius 2: values 0,10,...,70 going round.
  Gray g{9, 9, std::vector<uint8_t>(81, 255)};
  // The ring is listed in sampling order, 45 degrees apart. On the diagonals 2 x 0.707 = 1.41
  // rounds to 1, hence (5, 5) and not (6, 6).
  const Point ring[] = {{6, 4}, {5, 5}, {4, 6}, {3, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 3}};
  for (int i = 0; i < 8; i++)
    g.pix[static_cast<size_t>(ring[i].second) * 9 + ring[i].first] = static_cast<uint8_t>(10 * i);
  Gray::Ring r = g.circle(4, 4, 8, 10, 2);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.median, 40);  // sorted[8 / 2]
  EXPECT_EQ(r.within, 3);   // 30, 40, 50
}

// One sample outside spoils the whole ring: from (2, 5) a radius of 3 reaches x = -1, and from (5,
// 7) it reaches y = 10 in a picture with rows 0 to 9.
TEST(Circle, SampleOutsideIsNotOk) {
  Gray g{10, 10, std::vector<uint8_t>(100, 7)};
  EXPECT_TRUE(g.circle(3, 3, 16, 0, 3).ok);
  EXPECT_FALSE(g.circle(2, 5, 16, 0, 3).ok);
  EXPECT_FALSE(g.circle(5, 7, 16, 0, 3).ok);
  EXPECT_TRUE(g.circle(0, 0, 16, 0, 0.4).ok);  // every sample rounds to the centre itself
  // Huge values and NaN have to be refused before they become pixel numbers, since converting a
  // double that does not fit into an int is undefined in C++.
  EXPECT_FALSE(g.circle(5, 5, 16, 0, 1e300).ok);
  EXPECT_FALSE(g.circle(5, 5, 16, 0, std::nan("")).ok);
  EXPECT_FALSE(g.circle(INT32_MAX, INT32_MIN, 16, 0, 3).ok);
  EXPECT_FALSE(g.steps(INT32_MAX, 5, 16, 0, 3, 1e300).ok);
}

// The samples asked for here all lie in rows that are present, yet the answer is still no: the
// pixel count is compared with the stated size before anything is read.
TEST(Circle, PictureWithoutItsPixelsIsNeverRead) {
  Gray g{100, 100, std::vector<uint8_t>(99 * 100, 255)};  // one row short
  EXPECT_FALSE(g.circle(50, 50, 8, 0, 3).ok);
  EXPECT_FALSE(g.steps(50, 50, 8, 0, 3, 5).ok);
  EXPECT_EQ(assistiveButtonAt(g, 50, 50), 0);
  EXPECT_FALSE(homeIconAt(g, 50, 50));
  Image short_ = filled(300, 300, {255, 255, 255});
  // Four bytes are one pixel, so the picture lacks just its last one. ToGray then gives an empty
  // picture, which the searches treat as nothing found.
  short_.pix.resize(short_.pix.size() - 4);
  EXPECT_EQ(ToGray(short_).width, 0);
  EXPECT_FALSE(FindAssistiveHome(&short_).found);
  EXPECT_FALSE(Changed(&short_, &short_, 0));  // the very same picture
  Image whole = filled(300, 300, {255, 255, 255});
  EXPECT_TRUE(Changed(&short_, &whole, 1));
  EXPECT_FALSE(LocateBack(&short_, &whole, nullptr, 0.5, 0.5, 0, 0.5, 0.5).found);
}

// Concentric picture: luma `inner` up to radius 4, `outer` beyond.
Gray twoTone(int inner, int outer) {
  Gray g{21, 21, std::vector<uint8_t>(441)};
  for (int y = 0; y < 21; y++)
    for (int x = 0; x < 21; x++)
      g.pix[static_cast<size_t>(y) * 21 + x] =
          static_cast<uint8_t>((x - 10) * (x - 10) + (y - 10) * (y - 10) <= 16 ? inner : outer);
  return g;
}

struct StepsCase {
  int inner, outer, threshold;
  int count;
};

// Each of the 16 directions is sampled at radius 2, inside the inner disc of radius 4, and at
// radius 7, outside it. It counts when the inner value minus the outer one is at least the
// threshold: 200 - 185 = 15 counts, 200 - 186 = 14 does not.
TEST(Steps, CountsSignedFallsOfAtLeastThreshold) {
  const StepsCase cases[] = {
      {200, 185, 15, 16},  // exactly the threshold counts
      {200, 186, 15, 0},
      {100, 200, 15, 0},  // a rise is no fall
      {100, 100, 0, 16},
  };
  for (const auto& tc : cases) {
    Gray g = twoTone(tc.inner, tc.outer);
    Gray::Steps s = g.steps(10, 10, 16, tc.threshold, 2, 7);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.count, tc.count) << tc.inner << "->" << tc.outer << " at " << tc.threshold;
  }
  // From x = 4 the outer radius of 7 reaches x = -3, so the result is not ok, whatever the other
  // directions show.
  EXPECT_FALSE(twoTone(200, 0).steps(4, 10, 16, 1, 2, 7).ok);
}

// ---------------------------------------------------------------- LocateBack

constexpr Rgb kBack{60, 70, 110};
constexpr Rgb kPointerGrey{150, 150, 150};

// A frame with a pointer disc of radius 10 (about 20 x 20 pixels) at (px, py).
Image withPointer(int w, int h, double px, double py) {
  Image img = filled(w, h, kBack);
  disc(img, px, py, 10, kPointerGrey);
  return img;
}

// The difference of the two frames shows the pointer twice, at its old and its new place. The
// middle of both is half a move too far along, 9 pixels for a move of 18, so half the shift is
// taken off to get the starting place.
TEST(LocateBack, FindsAMovedPointerWhereItStarted) {
  const int W = 1170, H = 2532;
  const double px = 400, py = 1300, move = 18;  // 12 units at 1.5 pixels each
  Image before = withPointer(W, H, px, py);
  Image after = withPointer(W, H, px + move, py);
  Found f = LocateBack(&before, &after, nullptr, 0.5, 0.5, move / W, 0.5, 0.5);
  ASSERT_TRUE(f.found);
  EXPECT_NEAR(f.x * W, px, 1.0);
  EXPECT_NEAR(f.y * H, py, 1.0);

  // Without the half-move correction it would be 9 pixels off.
  Found uncorrected = LocateBack(&before, &after, nullptr, 0.5, 0.5, 0, 0.5, 0.5);
  ASSERT_TRUE(uncorrected.found);
  EXPECT_NEAR(uncorrected.x * W, px + move / 2, 1.0);

  // The same with a confirming back frame, and searched in a small box.
  Found withBack = LocateBack(&before, &after, &before, px / W, py / H, move / W, 0.12, 0.08);
  ASSERT_TRUE(withBack.found);
  EXPECT_NEAR(withBack.x * W, px, 1.0);
  EXPECT_NEAR(withBack.y * H, py, 1.0);
}

TEST(LocateBack, OnlySearchesItsWindow) {
  const int W = 1170, H = 2532;
  Image before = withPointer(W, H, 900, 2000);
  Image after = withPointer(W, H, 918, 2000);
  // This window covers about x 93 to 374, far from the pointer at 900. The next one is centred
  // near (877, 2025) and contains it. With a half width of 0 there is nothing to search.
  EXPECT_FALSE(LocateBack(&before, &after, nullptr, 0.2, 0.3, 0, 0.12, 0.08).found);
  EXPECT_TRUE(LocateBack(&before, &after, nullptr, 0.75, 0.8, 0, 0.12, 0.08).found);
  EXPECT_FALSE(LocateBack(&before, &after, nullptr, 0.5, 0.5, 0, 0, 0.5).found);  // empty window
}

// The status bar changes by itself, so the band is left out even when the window is centred on it,
// as in the second call.
TEST(LocateBack, IgnoresTheTopFivePercent) {
  const int W = 1170, H = 2532;  // the band is rows 0..125
  Image before = filled(W, H, kBack);
  Image after = before;
  rect(after, 500, 90, 520, 110, {255, 255, 255});  // the clock ticks
  EXPECT_FALSE(LocateBack(&before, &after, nullptr, 0.5, 0.5, 0, 0.5, 0.5).found);
  EXPECT_FALSE(LocateBack(&before, &after, nullptr, 0.43, 0.04, 0, 0.1, 0.1).found);
  // Lower down the same change is a pointer-sized blob.
  Image lower = before;
  // The same rectangle 200 pixels lower is accepted, so above it was the place and not the size
  // that ruled it out.
  rect(lower, 500, 290, 520, 310, {255, 255, 255});
  EXPECT_TRUE(LocateBack(&before, &lower, nullptr, 0.5, 0.5, 0, 0.5, 0.5).found);
}

struct BlobLimitCase {
  const char* name;
  int w, h;            // frame
  int x0, y0, x1, y1;  // the changed rectangle
  double cx, cy, hx, hy;
  bool found;
};

TEST(LocateBack, BlobLimits) {
  // Widths are measured from the first to the last column: 100 to 251 ends at column 250, a
  // distance of 150, which is just 0.15 x 1000. In the window rows 32 x 32 = 1024 points meet the
  // limit, while 33 x 32 = 1056 exceed it.
  const BlobLimitCase cases[] = {
      {"14 points are too few", 1000, 1000, 100, 500, 114, 501, 0.5, 0.5, 0.5, 0.5, false},
      {"15 points are enough", 1000, 1000, 100, 500, 115, 501, 0.5, 0.5, 0.5, 0.5, true},
      {"150 wide on 1000 fits", 1000, 1000, 100, 500, 251, 502, 0.5, 0.5, 0.5, 0.5, true},
      {"151 wide on 1000 is too wide", 1000, 1000, 100, 500, 252, 502, 0.5, 0.5, 0.5, 0.5, false},
      {"70 tall on 1000 fits", 1000, 1000, 100, 500, 102, 571, 0.5, 0.5, 0.5, 0.5, true},
      {"71 tall on 1000 is too tall", 1000, 1000, 100, 500, 102, 572, 0.5, 0.5, 0.5, 0.5, false},
      // Window 480..544 on both axes: at most 64 x 64 / 4 = 1024 points.
      {"a quarter of the window fits", 1024, 1024, 490, 490, 522, 522, 0.5, 0.5, 0.03125, 0.03125,
       true},
      {"over a quarter of the window is too much", 1024, 1024, 490, 490, 523, 522, 0.5, 0.5,
       0.03125, 0.03125, false},
      {"the whole screen (a scroll)", 1170, 2532, 0, 0, 1170, 2532, 0.5, 0.5, 0.5, 0.5, false},
  };
  for (const auto& tc : cases) {
    Image before = filled(tc.w, tc.h, kBack);
    Image after = before;
    rect(after, tc.x0, tc.y0, tc.x1, tc.y1, {255, 255, 255});
    Found f = LocateBack(&before, &after, nullptr, tc.cx, tc.cy, 0, tc.hx, tc.hy);
    EXPECT_EQ(f.found, tc.found) << tc.name;
    if (f.found && tc.found) {
      // With a shift of 0 the result is the plain mean of the changed pixels. For columns 100 to
      // 114 that is 107, which is why 1 is taken off the excluded end.
      EXPECT_NEAR(f.x * tc.w, (tc.x0 + tc.x1 - 1) / 2.0, 1e-6) << tc.name;
      EXPECT_NEAR(f.y * tc.h, (tc.y0 + tc.y1 - 1) / 2.0, 1e-6) << tc.name;
    }
  }
}

// 130 - 100 is exactly 30 and still counts as noise; 131 is the first grey that counts as a
// change.
TEST(LocateBack, LumaStepMustExceed30) {
  Image before = filled(400, 400, {100, 100, 100});
  Image after30 = before, after31 = before;
  rect(after30, 100, 100, 120, 120, {130, 130, 130});
  rect(after31, 100, 100, 120, 120, {131, 131, 131});
  EXPECT_FALSE(LocateBack(&before, &after30, nullptr, 0.5, 0.5, 0, 0.5, 0.5).found);
  EXPECT_TRUE(LocateBack(&before, &after31, nullptr, 0.5, 0.5, 0, 0.5, 0.5).found);
}

TEST(LocateBack, BackFrameKeepsOnlyChangesThatWentAway) {
  const int W = 1170, H = 2532;
  const double px = 300, py = 1500;
  Image before = withPointer(W, H, px, py);
  Image after = withPointer(W, H, px + 18, py);
  // A banner slides in at the same time and stays: bigger than the pointer.
  rect(after, 700, 800, 800, 850, {240, 240, 240});
  Image back = withPointer(W, H, px, py);
  rect(back, 700, 800, 800, 850, {240, 240, 240});

  Found without = LocateBack(&before, &after, nullptr, 0.5, 0.5, 18.0 / W, 0.5, 0.5);
  ASSERT_TRUE(without.found);
  EXPECT_GT(without.x * W, 600);  // the banner wins without a back frame

  // A pixel now counts only if the back frame differs from the after frame and agrees with the
  // before frame. The banner is still there in the back frame, so it drops out.
  Found with = LocateBack(&before, &after, &back, 0.5, 0.5, 18.0 / W, 0.5, 0.5);
  ASSERT_TRUE(with.found);
  EXPECT_NEAR(with.x * W, px, 1.0);
  EXPECT_NEAR(with.y * H, py, 1.0);

  // A pointer that did not come back (the back frame equals after) is no pointer.
  Image stuck = withPointer(W, H, px + 18, py);
  Image afterOnly = withPointer(W, H, px + 18, py);
  EXPECT_FALSE(LocateBack(&before, &afterOnly, &stuck, 0.5, 0.5, 0, 0.5, 0.5).found);
}

// before and after must both be present and equal in size, since they are compared pixel by pixel.
// The back frame only confirms, so one that does not fit is left aside.
TEST(LocateBack, MismatchedFrames) {
  Image before = withPointer(600, 800, 200, 400);
  Image after = withPointer(600, 800, 218, 400);
  Image small = withPointer(600, 700, 200, 400);
  EXPECT_FALSE(LocateBack(&before, &small, nullptr, 0.5, 0.5, 0, 0.5, 0.5).found);
  EXPECT_FALSE(LocateBack(nullptr, &after, nullptr, 0.5, 0.5, 0, 0.5, 0.5).found);
  EXPECT_FALSE(LocateBack(&before, nullptr, nullptr, 0.5, 0.5, 0, 0.5, 0.5).found);
  // A back frame of another size is ignored rather than failing the search.
  Found plain = LocateBack(&before, &after, nullptr, 0.5, 0.5, 0, 0.5, 0.5);
  Found ignored = LocateBack(&before, &after, &small, 0.5, 0.5, 0, 0.5, 0.5);
  ASSERT_TRUE(plain.found);
  ASSERT_TRUE(ignored.found);
  EXPECT_DOUBLE_EQ(plain.x, ignored.x);
  EXPECT_DOUBLE_EQ(plain.y, ignored.y);
}

TEST(LocateBack, WindowAtThePictureEdgesStaysInside) {
  // Windows reaching past every edge (and odd arguments) must be clipped, not read.
  Image before = withPointer(300, 500, 5, 495);
  Image after = withPointer(300, 500, 23, 495);
  // The centre is a corner and the half sizes are twice the picture, so the clipped window is the
  // whole picture. The pointer itself is cut off by the left and bottom edges.
  Found f = LocateBack(&before, &after, nullptr, 0.0, 1.0, 0, 2.0, 2.0);
  EXPECT_TRUE(f.found);
  // Windows wholly past the picture, and one with no valid position at all, have to come out as
  // nothing found.
  EXPECT_FALSE(LocateBack(&before, &after, nullptr, 5, 5, 0, 0.5, 0.5).found);
  EXPECT_FALSE(LocateBack(&before, &after, nullptr, -5, -5, 0, 0.5, 0.5).found);
  EXPECT_FALSE(LocateBack(&before, &after, nullptr, std::nan(""), 0.5, 0, 0.5, 0.5).found);
}

// The search written out step by step over biggestBlob, to check LocateBack against
// on cluttered pictures.
Found locateByPoints(const Image& before, const Image& after, const Image* back, double cx,
                     double cy, double shift, double hx, double hy) {
  const int W = before.width, H = before.height;
  Gray b = ToGray(before), a = ToGray(after), k = back ? ToGray(*back) : Gray{};
  // Casting cuts off fractions, and the window includes x0 and y0 but not x1 and y1. The reference
  // has to do this just like LocateBack, or windows would differ by a pixel.
  int x0 = std::max(0, static_cast<int>((cx - hx) * W));
  int x1 = std::min(static_cast<int>((cx + hx) * W), W);
  int y0 = std::max(static_cast<int>(0.05 * H), static_cast<int>((cy - hy) * H));
  int y1 = std::min(static_cast<int>((cy + hy) * H), H);
  Points points;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      if (std::abs(b.at(x, y) - a.at(x, y)) <= 30) continue;
      // Keeps a pixel only when the change went away again: back must differ from after by more
      // than 30 and match before to within 30.
      if (back &&
          (std::abs(k.at(x, y) - a.at(x, y)) <= 30 || std::abs(k.at(x, y) - b.at(x, y)) > 30))
        continue;
      points.emplace_back(x, y);
    }
  // The cell size grows with the picture but stays at 4 or more: 320 wide gives 4, 1170 wide gives
  // 14.
  Points blob = biggestBlob(points, std::max(4, W / 80));
  // A window that is empty or turned inside out gives no points, so the first test already returns
  // and the area is not looked at.
  if (blob.size() < 15 || blob.size() > static_cast<size_t>((x1 - x0) * (y1 - y0)) / 4) return {};
  int minX = W, maxX = 0, minY = H, maxY = 0;
  double sx = 0, sy = 0;
  for (auto [x, y] : blob) {
    minX = std::min(minX, x), maxX = std::max(maxX, x);
    minY = std::min(minY, y), maxY = std::max(maxY, y);
    sx += x, sy += y;
  }
  if (maxX - minX > 0.15 * W || maxY - minY > 0.07 * H) return {};
  // Only x is corrected by half the shift, because the pointer was moved sideways.
  return {true, sx / blob.size() / W - shift / 2, sy / blob.size() / H};
}

TEST(LocateBack, AgreesWithTheStepsOverBiggestBlobOnClutter) {
  // A fixed seed makes a failing round repeatable with the same standard library. The
  // distribution's results are not laid down by the standard, so another library may draw other
  // pictures.
  std::mt19937 rng(7);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int found = 0;
  for (int round = 0; round < 40; round++) {
    const int W = 320, H = 640;
    Image before = filled(W, H, kBack);
    for (int i = 0; i < 30; i++) {  // a busy screen
      Rgb c{static_cast<uint8_t>(uni(0, 255)), static_cast<uint8_t>(uni(0, 255)),
            static_cast<uint8_t>(uni(0, 255))};
      int x = uni(0, W), y = uni(0, H);
      rect(before, x, y, x + uni(1, 40), y + uni(1, 40), c);
    }
    Image after = before, back = before;
    for (int i = uni(1, 6); i > 0; i--) {  // some changes, some of which revert
      Rgb c{static_cast<uint8_t>(uni(0, 255)), static_cast<uint8_t>(uni(0, 255)),
            static_cast<uint8_t>(uni(0, 255))};
      int x = uni(-10, W), y = uni(-10, H), w = uni(1, 60), h = uni(1, 30);
      rect(after, x, y, x + w, y + h, c);
      // About half of the changes are drawn into the back frame too, so they stay; the others
      // revert and may pass for a pointer. Positions from -10 on also put some across the edge.
      if (uni(0, 1)) rect(back, x, y, x + w, y + h, c);
    }
    double cx = uni(0, 100) / 100.0, cy = uni(0, 100) / 100.0;
    double hx = uni(5, 60) / 100.0, hy = uni(5, 60) / 100.0;
    // The same picture is searched without and with the back frame, so both branches are compared.
    const Image* const backs[] = {nullptr, &back};
    for (const Image* k : backs) {
      Found want = locateByPoints(before, after, k, cx, cy, 0.01, hx, hy);
      Found got = LocateBack(&before, &after, k, cx, cy, 0.01, hx, hy);
      ASSERT_EQ(got.found, want.found) << "round " << round << (k ? " with back" : "");
      if (!want.found) continue;
      found++;
      EXPECT_DOUBLE_EQ(got.x, want.x) << "round " << round;
      EXPECT_DOUBLE_EQ(got.y, want.y) << "round " << round;
    }
  }
  // Two searches that find nothing would agree in each round, and the test would prove little.
  EXPECT_GT(found, 10);  // the rounds must exercise the accepting path too
}

// ---------------------------------------------------------------- the AssistiveTouch button

// A dark rounded patch with three lighter concentric discs, sized from the width.
void drawButton(Image& img, double x, double y) {
  double W = img.width;
  rect(img, static_cast<int>(x - 0.065 * W), static_cast<int>(y - 0.065 * W),
       static_cast<int>(x + 0.065 * W), static_cast<int>(y + 0.065 * W), {45, 45, 45});
  // The discs are drawn from the largest to the smallest, so each leaves a ring of the one before.
  // Going outwards the luma falls from 245 to 190, 135 and 45.
  disc(img, x, y, 0.0535 * W, {135, 135, 135});
  disc(img, x, y, 0.0445 * W, {190, 190, 190});
  disc(img, x, y, 0.036 * W, {245, 245, 245});
}

TEST(AssistiveButton, ScoreAtTheCentreOnly) {
  Image img = filled(1170, 2532, {90, 60, 120});
  drawButton(img, 1080, 1700);
  Gray g = grayOf(img);
  // Three rings of 32 directions give at most 96. The perfect drawing need not reach that, as it
  // is made of whole pixels.
  int centre = assistiveButtonAt(g, 1080, 1700);
  EXPECT_GT(centre, 79);
  EXPECT_LE(centre, 96);
  // The score is the three ring counts, each taken with the step rule.
  const double W = 1170;
  // Each pair of radii lies on both sides of one disc's rim. For the first, 0.0334 W is 39 pixels
  // and 0.039 W is 46, with the rim of the white disc at 42 between them, so the luma falls by 55
  // where 15 is asked for.
  Gray::Steps r1 = g.steps(1080, 1700, 32, 15, 0.0334 * W, 0.039 * W);
  Gray::Steps r2 = g.steps(1080, 1700, 32, 8, 0.0418 * W, 0.0474 * W);
  Gray::Steps r3 = g.steps(1080, 1700, 32, 8, 0.05 * W, 0.0585 * W);
  ASSERT_TRUE(r1.ok && r2.ok && r3.ok);
  EXPECT_EQ(centre, r1.count + r2.count + r3.count);
  // Away from the centre the score is 0, not a smaller count, so a caller cannot take a near miss
  // for a weak button.
  EXPECT_EQ(assistiveButtonAt(g, 1080 + 30, 1700), 0);
  EXPECT_EQ(assistiveButtonAt(g, 500, 1000), 0);
  EXPECT_EQ(assistiveButtonAt(g, 5, 5), 0);  // rings outside the picture
  EXPECT_EQ(assistiveButtonAt(g, INT32_MAX, -1), 0);
  EXPECT_FALSE(homeIconAt(g, INT32_MIN, 0));
}

struct ButtonCase {
  const char* name;
  int w, h;
  double bx, by;  // centre as fractions of the width and height; < 0: no button
  bool found;
};

// The search covers the strips along the left and right edges, so a button drawn in the middle is
// not found. Both sides of the picture must be at least 200 pixels.
TEST(AssistiveButton, FindsItAtEitherEdge) {
  const ButtonCase cases[] = {
      {"right edge", 1170, 2532, 0.925, 0.70, true},
      {"left edge", 1170, 2532, 0.08, 0.30, true},
      {"left edge, low", 1170, 2532, 0.10, 0.95, true},
      {"middle of the screen is not searched", 1170, 2532, 0.5, 0.5, false},
      {"no button", 1170, 2532, -1, -1, false},
      {"200 pixels high", 600, 200, 0.10, 0.5, true},
      {"199 pixels high is too small", 600, 199, 0.10, 0.5, false},
      {"199 pixels wide is too small", 199, 600, 0.10, 0.5, false},
  };
  for (const auto& tc : cases) {
    Image img = filled(tc.w, tc.h, {90, 60, 120});
    double px = tc.bx * tc.w, py = tc.by * tc.h;
    if (tc.bx >= 0) drawButton(img, px, py);
    Found f = FindAssistiveButton(&img);
    ASSERT_EQ(f.found, tc.found) << tc.name;
    if (f.found) {
      EXPECT_NEAR(f.x * tc.w, px, 0.01 * tc.w) << tc.name;
      // The tolerance in y is also a part of the width, because the button is sized from the
      // width.
      EXPECT_NEAR(f.y * tc.h, py, 0.01 * tc.w) << tc.name;
    }
  }
  EXPECT_FALSE(FindAssistiveButton(nullptr).found);
}

TEST(AssistiveButton, ShapesThatAreNotTheButton) {
  const int W = 1170, H = 2532;
  Image img = filled(W, H, {90, 60, 120});
  // A plain white disc: one step at its rim, none at the outer rings.
  disc(img, 100, 600, 0.05 * W, {255, 255, 255});
  // Rings too faint: steps of 5 where 8 and 15 are needed.
  rect(img, 20, 1500, 190, 1670, {45, 45, 45});
  // These discs have the right sizes, so only the steps of 5 between 60, 55, 50 and 45 can be the
  // reason for refusing them.
  disc(img, 100, 1585, 0.0535 * W, {50, 50, 50});
  disc(img, 100, 1585, 0.0445 * W, {55, 55, 55});
  disc(img, 100, 1585, 0.036 * W, {60, 60, 60});
  EXPECT_FALSE(FindAssistiveButton(&img).found);
}

// ---------------------------------------------------------------- the menu's Home item

constexpr Rgb kMenu{38, 38, 38};

// A dark panel of half size 0.4 W around (x, y) with a white Home dot at its centre.
void drawMenu(Image& img, double x, double y, double dot = 0.022) {
  double W = img.width;
  rect(img, static_cast<int>(x - 0.4 * W), static_cast<int>(y - 0.4 * W),
       static_cast<int>(x + 0.4 * W), static_cast<int>(y + 0.4 * W), kMenu);
  disc(img, x, y, dot * W, {255, 255, 255});
}

// Home needs both a white centre and a dark surround, and the points below miss one or the other.
// The dot has a radius of 0.022 x 1170, about 26 pixels, so 30 to the side is already on the
// panel.
TEST(AssistiveHome, HomeIconAt) {
  Image img = filled(1170, 2532, {200, 200, 210});
  drawMenu(img, 585, 1266);
  Gray g = grayOf(img);
  EXPECT_TRUE(homeIconAt(g, 585, 1266));
  EXPECT_TRUE(homeIconAt(g, 590, 1262));        // still inside the dot's centre
  EXPECT_FALSE(homeIconAt(g, 585 + 30, 1266));  // the dot's rim is not its centre
  EXPECT_FALSE(homeIconAt(g, 300, 1266));       // dark background
  EXPECT_FALSE(homeIconAt(g, 100, 100));        // light background: no dark surround
  EXPECT_FALSE(homeIconAt(g, 10, 10));          // surround outside the picture
  EXPECT_FALSE(homeIconAt(g, -1, 0));
}

struct HomeCase {
  const char* name;
  int w, h;
  double mx, my;  // menu centre, fractions of width and height
  double dot;     // Home dot radius as a fraction of the width
  bool found;
};

TEST(AssistiveHome, FindsTheHomeItem) {
  // In the bottom row the dot is at y = 2432 and the check lies 146 pixels lower, at 2578, past
  // the height of 2532. The dot itself still fits, so it is the check that fails.
  const HomeCase cases[] = {
      {"centre of the screen", 1170, 2532, 0.5, 0.5, 0.022, true},
      {"higher up", 1170, 2532, 0.5, 0.3, 0.022, true},
      {"dot too small for the white rings", 1170, 2532, 0.5, 0.5, 0.009, false},
      {"dot too big: its rim touches the dark ring", 1170, 2532, 0.5, 0.5, 0.05, false},
      // The check 0.125 W below Home falls off the bottom of the picture.
      {"too close to the bottom", 1170, 2532, 0.5, 0.9605, 0.022, false},
      {"200 wide", 200, 800, 0.5, 0.5, 0.022, true},
      {"199 wide is too small", 199, 800, 0.5, 0.5, 0.022, false},
      {"300 x 200", 300, 200, 0.5, 0.6, 0.022, true},
      {"199 high is too small", 300, 199, 0.5, 0.6, 0.022, false},
  };
  for (const auto& tc : cases) {
    Image img = filled(tc.w, tc.h, {90, 60, 120});
    // On the low pictures the panel reaches the edge or past it; put drops the part outside.
    drawMenu(img, tc.mx * tc.w, tc.my * tc.h, tc.dot);
    Found f = FindAssistiveHome(&img);
    ASSERT_EQ(f.found, tc.found) << tc.name;
    if (f.found) {
      EXPECT_NEAR(f.x * tc.w, tc.mx * tc.w, 0.01 * tc.w) << tc.name;
      EXPECT_NEAR(f.y * tc.h, tc.my * tc.h, 0.01 * tc.w) << tc.name;
    }
  }
  EXPECT_FALSE(FindAssistiveHome(nullptr).found);
}

TEST(AssistiveHome, OtherItemsOnThePanelSpoilTheBackgroundChecks) {
  // The same dot with something bright where the menu's background should be
  // (0.17 W above it) is some other white dot, not Home.
  const int W = 1170, H = 2532;
  Image img = filled(W, H, {90, 60, 120});
  drawMenu(img, 585, 1266);
  // The menu is found first, so the bright patch is the one thing that can change the answer
  // afterwards.
  ASSERT_TRUE(FindAssistiveHome(&img).found);
  // 0.17 x 1170 is 199 pixels, and the patch is centred there, 25 pixels to each side and 30 up
  // and down.
  rect(img, 560, 1266 - 199 - 30, 610, 1266 - 199 + 30, {200, 200, 200});
  EXPECT_FALSE(FindAssistiveHome(&img).found);
}

// ---------------------------------------------------------------- the simulated phone's drawing

constexpr int kSimW = 1170, kSimH = 2532, kUnitsPerWidth = 800;

sim::Phone simPhone() {
  sim::PhoneOptions o;
  o.width = kSimW;
  o.height = kSimH;
  o.unitsPerWidth = kUnitsPerWidth;
  return sim::Phone(o, [](std::string) {});
}

// Puts the pointer on a pixel the way the agent does: home, then relative moves.
void pointAt(sim::Phone& p, double x, double y) {
  // Moves are in units, not pixels: 1170 / 800 = 1.4625 pixels each, so x = 585 takes 400 units.
  // Rounding to whole units can leave the pointer up to 0.73 pixels off.
  double ppu = static_cast<double>(kSimW) / kUnitsPerWidth;
  // A failed ASSERT leaves only this helper; the calling test goes on and reports its own failures
  // as well.
  ASSERT_EQ(p.command("home"), "ok");
  ASSERT_EQ(p.command("move " + std::to_string(std::lround(x / ppu)) + " 0"), "ok");
  ASSERT_EQ(p.command("move 0 " + std::to_string(std::lround(y / ppu))), "ok");
}

// Opens app i (or stays on the home screen for -1) with the pointer out of the way.
void showApp(sim::Phone& phone, int app) {
  const auto l = sim::Layout::forSize(kSimW, kSimH);
  if (app >= 0) {
    pointAt(phone, l.icons[static_cast<size_t>(app)].first,
            l.icons[static_cast<size_t>(app)].second);
    ASSERT_EQ(phone.command("click"), "ok");
    ASSERT_EQ(phone.view(), "app:" + sim::apps()[static_cast<size_t>(app)].name);
  }
  // A pointer left on the icon could cover part of what the caller looks for, so it is parked near
  // the middle.
  pointAt(phone, 0.5 * kSimW, 0.55 * kSimH);
}

TEST(SimulatedPhone, ButtonIsFoundWhereItIsDrawnAndOpensTheMenu) {
  const auto l = sim::Layout::forSize(kSimW, kSimH);
  // The home screen, a white app and a dark app behind the button.
  for (int app : {-1, 0, 5, 9}) {
    sim::Phone phone = simPhone();
    showApp(phone, app);
    video::ImagePtr screen = phone.render();
    Found f = FindAssistiveButton(screen.get());
    ASSERT_TRUE(f.found) << phone.view();
    EXPECT_NEAR(f.x * kSimW, l.buttonX, 0.01 * kSimW) << phone.view();
    EXPECT_NEAR(f.y * kSimH, l.buttonY, 0.01 * kSimW) << phone.view();

    // Clicking where it was found opens the menu, and the button is gone.
    pointAt(phone, f.x * kSimW, f.y * kSimH);
    ASSERT_EQ(phone.command("click"), "ok");
    EXPECT_NE(phone.view().find("+menu"), std::string::npos) << phone.view();
    // The pointer stands where the button was, so it is moved low on the screen, off the panel,
    // before the menu is rendered.
    pointAt(phone, 0.5 * kSimW, 0.9 * kSimH);
    video::ImagePtr menu = phone.render();
    EXPECT_FALSE(FindAssistiveButton(menu.get()).found) << phone.view();
  }
}

TEST(SimulatedPhone, HomeItemIsFoundInTheOpenMenuAndLeadsHome) {
  const auto l = sim::Layout::forSize(kSimW, kSimH);
  for (int app : {6, 0, 5}) {  // over a coloured, a white and a dark app
    sim::Phone phone = simPhone();
    showApp(phone, app);
    video::ImagePtr closed = phone.render();
    // With the menu closed nothing on the screen may pass for Home, or a click would land on some
    // part of the app.
    EXPECT_FALSE(FindAssistiveHome(closed.get()).found) << phone.view();

    pointAt(phone, l.buttonX, l.buttonY);
    ASSERT_EQ(phone.command("click"), "ok");
    pointAt(phone, 0.5 * kSimW, 0.9 * kSimH);  // off the panel
    video::ImagePtr menu = phone.render();
    Found f = FindAssistiveHome(menu.get());
    ASSERT_TRUE(f.found) << phone.view();
    EXPECT_NEAR(f.x * kSimW, l.homeX, 0.01 * kSimW) << phone.view();
    EXPECT_NEAR(f.y * kSimH, l.homeY, 0.01 * kSimW) << phone.view();

    pointAt(phone, f.x * kSimW, f.y * kSimH);
    ASSERT_EQ(phone.command("click"), "ok");
    // The view is plain "home", so the click has closed the menu as well as the app.
    EXPECT_EQ(phone.view(), "home");
  }
}

// Moves the pointer 12 units sideways and back, and looks for it the way calibration
// and aiming do; it must be found where the phone has it.
void expectPointerFound(sim::Phone& phone, const std::string& what) {
  auto [px, py] = phone.pointer();
  // For a move to the left d is negative, and so is the shift, which makes the half-move
  // correction add to x instead of taking from it.
  int d = px >= 0.9 * kSimW ? -12 : 12;  // near the right edge the move goes left
  video::ImagePtr before = phone.render();
  ASSERT_EQ(phone.command("move " + std::to_string(d) + " 0"), "ok");
  video::ImagePtr after = phone.render();
  ASSERT_EQ(phone.command("move " + std::to_string(-d) + " 0"), "ok");
  video::ImagePtr back = phone.render();
  // 12 units of 800 are a shift of 0.015 of the width. Half of that, about 9 pixels, would be the
  // error without the correction.
  double shift = static_cast<double>(d) / kUnitsPerWidth;

  // First the whole screen with a back frame, then a small box round the known place without one.
  // Both must agree with the position the phone reports.
  Found whole = LocateBack(before.get(), after.get(), back.get(), 0.5, 0.5, shift, 0.5, 0.5);
  ASSERT_TRUE(whole.found) << what;
  EXPECT_NEAR(whole.x * kSimW, px, 2.0) << what;
  EXPECT_NEAR(whole.y * kSimH, py, 2.0) << what;

  Found near =
      LocateBack(before.get(), after.get(), nullptr, px / kSimW, py / kSimH, shift, 0.12, 0.08);
  ASSERT_TRUE(near.found) << what;
  EXPECT_NEAR(near.x * kSimW, px, 2.0) << what;
  EXPECT_NEAR(near.y * kSimH, py, 2.0) << what;
}

struct SimPointerCase {
  const char* name;
  double x, y;  // where the pointer starts, fractions of the screen
};

TEST(SimulatedPhone, PointerIsFoundOnTheHomeScreen) {
  const SimPointerCase cases[] = {
      {"between icons", 0.38, 0.55},
      {"low", 0.2, 0.85},
      {"over an icon", 0.14, 0.13},
      {"near the right edge, moving left", 0.95, 0.6},
  };
  for (const auto& tc : cases) {
    sim::Phone phone = simPhone();
    pointAt(phone, tc.x * kSimW, tc.y * kSimH);
    expectPointerFound(phone, tc.name);
  }
}

TEST(SimulatedPhone, PointerIsFoundInEveryApp) {
  // Light, mid-grey and dark backgrounds alike.
  for (size_t app = 0; app < sim::apps().size(); app++) {
    sim::Phone phone = simPhone();
    showApp(phone, static_cast<int>(app));
    pointAt(phone, 0.4 * kSimW, 0.62 * kSimH);
    expectPointerFound(phone, sim::apps()[app].name);
  }
}

TEST(SimulatedPhone, EverythingIsFoundAtOtherScreenSizes) {
  const std::pair<int, int> sizes[] = {{828, 1792}, {750, 1334}, {390, 844}};
  for (auto [W, H] : sizes) {
    const std::string what = std::to_string(W) + "x" + std::to_string(H);
    sim::PhoneOptions o;
    o.width = W;
    o.height = H;
    o.unitsPerWidth = kUnitsPerWidth;
    sim::Phone phone(o, [](std::string) {});
    const auto l = sim::Layout::forSize(W, H);
    // The units per width stay at 800 while the pixels change. At 390 wide a unit is 0.4875
    // pixels, so the 12-unit move is under 6 pixels and the two pointer images overlap much more.
    const double ppu = static_cast<double>(W) / kUnitsPerWidth;
    // pointAt is tied to the fixed test width, so this does the same with the scale of the current
    // size.
    auto pointTo = [&](double x, double y) {
      ASSERT_EQ(phone.command("home"), "ok");
      ASSERT_EQ(phone.command("move " + std::to_string(std::lround(x / ppu)) + " 0"), "ok");
      ASSERT_EQ(phone.command("move 0 " + std::to_string(std::lround(y / ppu))), "ok");
    };

    pointTo(0.4 * W, 0.6 * H);
    auto [px, py] = phone.pointer();
    video::ImagePtr before = phone.render();
    ASSERT_EQ(phone.command("move 12 0"), "ok");
    video::ImagePtr after = phone.render();
    ASSERT_EQ(phone.command("move -12 0"), "ok");
    video::ImagePtr back = phone.render();
    Found p = LocateBack(before.get(), after.get(), back.get(), 0.5, 0.5, 12.0 / kUnitsPerWidth,
                         0.5, 0.5);
    ASSERT_TRUE(p.found) << what;
    // The tolerance grows with the picture: 3.9 pixels at 390 wide and 8.3 at 828.
    EXPECT_NEAR(p.x * W, px, 0.01 * W) << what;
    EXPECT_NEAR(p.y * H, py, 0.01 * W) << what;

    // The frame from before the move serves again here, since the button is on the same screen as
    // the pointer.
    Found b = FindAssistiveButton(before.get());
    ASSERT_TRUE(b.found) << what;
    EXPECT_NEAR(b.x * W, l.buttonX, 0.01 * W) << what;
    EXPECT_NEAR(b.y * H, l.buttonY, 0.01 * W) << what;

    pointTo(l.buttonX, l.buttonY);
    ASSERT_EQ(phone.command("click"), "ok");
    // Takes the pointer off the menu before the picture is made, as it would otherwise stand where
    // the button was clicked.
    pointTo(0.5 * W, 0.9 * H);
    video::ImagePtr menu = phone.render();
    Found h = FindAssistiveHome(menu.get());
    ASSERT_TRUE(h.found) << what;
    EXPECT_NEAR(h.x * W, l.homeX, 0.01 * W) << what;
    EXPECT_NEAR(h.y * H, l.homeY, 0.01 * W) << what;
  }
}

}  // namespace
}  // namespace tapline::pointer
