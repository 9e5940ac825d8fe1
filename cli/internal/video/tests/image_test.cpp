#include "tapline/video/image.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "sim/phone/phone.h"

namespace tapline::video {
namespace {

Image noise(int w, int h, uint32_t seed = 1) {
  Image img(w, h);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < img.pix.size(); i++) img.pix[i] = (i % 4 == 3) ? 255 : rng() & 0xff;
  return img;
}

Image smooth(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(255 * x / w);
      p[1] = static_cast<uint8_t>(255 * y / h);
      p[2] = 128;
      p[3] = 255;
    }
  return img;
}

double meanAbsDiff(const Image& a, const Image& b) {
  double sum = 0;
  for (size_t i = 0; i < a.pix.size(); i++) sum += std::abs(a.pix[i] - b.pix[i]);
  return sum / static_cast<double>(a.pix.size());
}

// Byte 25 of a PNG is the colour type in its header: 2 = RGB, 6 = RGBA.
int pngColourType(const std::string& png) {
  return static_cast<uint8_t>(png.at(25));
}

TEST(ImageTest, PngRoundTripIsExact) {
  Image img = noise(37, 19);
  auto png = encodePng(img);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(pngColourType(*png), 2);  // opaque: written without alpha
  auto back = decodeImage(*png);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->width, 37);
  EXPECT_EQ(back->pix, img.pix);
}

// One pixel that is not fully opaque, wherever it is, keeps the alpha channel.
TEST(ImageTest, PngKeepsAlphaOnlyWhenSomePixelNeedsIt) {
  for (int at : {0, 37 * 19 / 2, 37 * 19 - 1}) {
    Image img = noise(37, 19);
    img.pix[static_cast<size_t>(at) * 4 + 3] = 128;
    auto png = encodePng(img);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(pngColourType(*png), 6) << "pixel " << at;
    auto back = decodeImage(*png);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->pix, img.pix);
  }
}

// ---- PNG encoding: every picture must decode to exactly its pixels ----

uint32_t bigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(s.at(at + i));
  return v;
}

// The chunk types of a PNG in order; a chunk whose CRC is wrong, a truncated
// chunk or bytes after IEND make it fail.
std::vector<std::string> checkedChunks(const std::string& png) {
  std::vector<std::string> types;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  size_t at = 8;
  while (at < png.size()) {
    if (at + 12 > png.size()) {
      ADD_FAILURE() << "truncated chunk at " << at;
      break;
    }
    size_t len = bigEndian32(png, at);
    if (at + 12 + len > png.size()) {
      ADD_FAILURE() << "chunk at " << at << " runs past the end";
      break;
    }
    std::string type = png.substr(at + 4, 4);
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(len + 4)));
    EXPECT_EQ(bigEndian32(png, at + 8 + len), crc) << type << " chunk at " << at;
    types.push_back(type);
    at += 12 + len;
  }
  return types;
}

Image filled(int w, int h, std::array<uint8_t, 4> rgba) {
  Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i++) img.pix[i] = rgba[i % 4];
  return img;
}

// Rows of noise separated by runs of repeated rows of every length from 1 up:
// short runs go through the compressor, long ones are spliced in precompressed,
// in every combination of the power-of-two pieces.
Image stripes(int w, int maxRun, uint32_t seed) {
  std::vector<int> runs;
  int h = 0;
  for (int r = 1; r <= maxRun; r++) runs.push_back(r), h += r + 1;
  Image img(w, h);
  std::mt19937 rng(seed);
  int y = 0;
  for (int r : runs) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(rng());
      p[3] = 255;
    }
    for (int i = 1; i <= r; i++) std::memcpy(img.at(0, y + i), img.at(0, y), img.stride());
    y += r + 1;
  }
  return img;
}

// The row after a spliced run is the row from before the run: a compressor that
// still remembered its own history across the splice would point at the wrong bytes.
Image rowReturnsAfterARun(int w, int run) {
  Image noiseRow = noise(w, 1, 5);
  Image img(w, run + 3);
  for (int y = 0; y < img.height; y++) std::memcpy(img.at(0, y), noiseRow.at(0, 0), img.stride());
  for (int y = 1; y <= run + 1; y++)  // a different row, then its repeats
    for (int x = 0; x < w; x++) img.at(x, y)[0] ^= 0x5a;
  return img;
}

Image simulatedScreen(int w, int h) {
  sim::PhoneOptions o;
  o.width = w;
  o.height = h;
  sim::Phone phone(o, [](std::string) {});
  return *phone.render();
}

struct PngCase {
  const char* name;
  std::function<Image()> make;
  int wantColourType;  // 2 = RGB, 6 = RGBA
};

void PrintTo(const PngCase& tc, std::ostream* os) {
  *os << tc.name;
}

class PngEncodeTest : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngEncodeTest, DecodesToExactlyTheSourcePixels) {
  const auto& tc = GetParam();
  Image img = tc.make();
  auto png = encodePng(img);
  ASSERT_TRUE(png.ok()) << png.error().message();
  auto types = checkedChunks(*png);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (size_t i = 1; i + 1 < types.size(); i++) EXPECT_EQ(types[i], "IDAT") << i;
  EXPECT_EQ(pngColourType(*png), tc.wantColourType);
  auto back = decodePng(*png);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->width, img.width);
  ASSERT_EQ(back->height, img.height);
  ASSERT_EQ(back->pix.size(), img.pix.size());
  for (int y = 0; y < img.height; y++)
    ASSERT_EQ(std::memcmp(back->at(0, y), img.at(0, y), img.stride()), 0) << "row " << y;
}

Image withRandomAlpha(Image img) {
  std::mt19937 rng(3);
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = static_cast<uint8_t>(rng());
  return img;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PngEncodeTest,
    ::testing::Values(
        PngCase{"simulator_home_screen", [] { return simulatedScreen(1170, 2532); }, 2},
        PngCase{"simulator_screen_for_the_agent",
                [] { return resizeCatmullRom(simulatedScreen(1170, 2532), 725, 1568); }, 2},
        PngCase{"small_simulator_screen", [] { return simulatedScreen(390, 844); }, 2},
        PngCase{"simulator_screen_with_one_translucent_pixel",
                [] {
                  Image img = simulatedScreen(390, 844);
                  img.at(200, 400)[3] = 254;
                  return img;
                },
                6},
        PngCase{"noise", [] { return noise(1170, 300, 9); }, 2},
        PngCase{"noise_with_alpha", [] { return withRandomAlpha(noise(333, 77, 4)); }, 6},
        PngCase{"one_colour_full_screen",
                [] {
                  return filled(1170, 2532, {12, 34, 56, 255});
                },
                2},
        PngCase{"one_translucent_colour",
                [] {
                  return filled(97, 301, {200, 100, 50, 128});
                },
                6},
        PngCase{"one_pixel",
                [] {
                  return filled(1, 1, {1, 2, 3, 255});
                },
                2},
        PngCase{"one_pixel_wide", [] { return stripes(1, 40, 6); }, 2},
        PngCase{"one_pixel_wide_one_colour",
                [] {
                  return filled(1, 500, {9, 9, 9, 255});
                },
                2},
        PngCase{"one_pixel_tall", [] { return noise(1999, 1, 8); }, 2},
        PngCase{"runs_of_every_length", [] { return stripes(331, 140, 2); }, 2},
        PngCase{"runs_of_every_length_with_alpha",
                [] { return withRandomAlpha(stripes(45, 70, 3)); }, 6},
        PngCase{"row_after_a_short_run_repeats_the_row_before_it",
                [] { return rowReturnsAfterARun(50, 2); }, 2},
        PngCase{"row_after_a_long_run_repeats_the_row_before_it",
                [] { return rowReturnsAfterARun(50, 10); }, 2},
        PngCase{"odd_size_picture_ending_in_a_run",
                [] {
                  Image img = noise(77, 333, 10);
                  for (int y = 200; y < img.height; y++)
                    std::memcpy(img.at(0, y), img.at(0, 199), img.stride());
                  return img;
                },
                2}),
    [](const auto& info) { return std::string(info.param.name); });

// Pictures over a megabyte of compressed data are cut into several IDAT chunks.
TEST(PngEncodeTest, LargeNoiseSpansSeveralIdatChunks) {
  Image img = noise(1200, 1000, 12);
  auto png = encodePng(img);
  ASSERT_TRUE(png.ok());
  auto types = checkedChunks(*png);
  EXPECT_GT(std::count(types.begin(), types.end(), "IDAT"), 1);
  auto back = decodePng(*png);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->pix, img.pix);
}

TEST(PngEncodeTest, RefusesAnInconsistentPicture) {
  Image img(4, 4);
  img.pix.resize(10);
  EXPECT_FALSE(encodePng(img).ok());
  EXPECT_FALSE(encodePng(Image()).ok());
}

TEST(ImageTest, JpegIsBaselineAndCloseToTheOriginal) {
  Image img = smooth(64, 48);
  auto jpg = encodeJpeg(img, 90);
  ASSERT_TRUE(jpg.ok());
  ASSERT_GT(jpg->size(), 4u);
  // SOF0 (baseline) marker present, SOF2 (progressive) absent.
  EXPECT_NE(jpg->find("\xff\xc0"), std::string::npos);
  EXPECT_EQ(jpg->find("\xff\xc2"), std::string::npos);
  auto back = decodeImage(*jpg);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_LT(meanAbsDiff(*back, img), 2.0);
}

TEST(ImageTest, DecodeRefusesGarbage) {
  EXPECT_FALSE(decodeImage("hello").ok());
  EXPECT_FALSE(decodeImage(std::string("\x89PNG\r\n\x1a\n garbage", 17)).ok());
  EXPECT_FALSE(decodeImage("\xff\xd8\xff\xe0 not really").ok());
}

struct EncodeCase {
  const char* name;
  std::string format;
  int quality;
  int maxSize;
  double scale;
  std::string wantFormat;
  int wantW, wantH;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, ScalesAndPicksTheFormat) {
  const auto& tc = GetParam();
  static const Image frame = smooth(1170, 2532);
  auto got = Encode(frame, tc.format, tc.quality, tc.maxSize, tc.scale);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->format, tc.wantFormat);
  EXPECT_EQ(got->x1 - got->x0, tc.wantW);
  EXPECT_EQ(got->y1 - got->y0, tc.wantH);
  auto back = decodeImage(got->bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, tc.wantW);
  EXPECT_EQ(back->height, tc.wantH);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTest,
    ::testing::Values(EncodeCase{"defaults_full_size_png", "", 0, 0, 0, "png", 1170, 2532},
                      EncodeCase{"jpg_is_jpeg", "jpg", 0, 0, 0, "jpeg", 1170, 2532},
                      EncodeCase{"max_size_500", "jpeg", 80, 500, 1, "jpeg", 231, 500},
                      EncodeCase{"max_size_5000_changes_nothing", "png", 0, 5000, 0, "png", 1170, 2532},
                      EncodeCase{"scale_1_5_is_1", "jpeg", 0, 0, 1.5, "jpeg", 1170, 2532},
                      EncodeCase{"scale_half", "png", 0, 0, 0.5, "png", 585, 1266},
                      EncodeCase{"max_size_only_shrinks_a_scale", "png", 0, 1000, 0.25, "png", 293, 633}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeTest, OtherFormatsFail) {
  auto got = Encode(smooth(4, 4), "gif", 0, 0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "format must be png or jpeg");
}

TEST(EncodeTest, QualityOutsideOneToHundredMeans90) {
  Image img = smooth(200, 100);
  auto q90 = encodeJpeg(img, 90);
  ASSERT_TRUE(q90.ok());
  for (int q : {0, 101, -3}) {
    auto got = Encode(img, "jpeg", q, 0, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->bytes, *q90) << q;
  }
  auto q40 = Encode(img, "jpeg", 40, 0, 1);
  ASSERT_TRUE(q40.ok());
  EXPECT_NE(q40->bytes, *q90);
}

// Catmull-Rom (B = 0, C = 0.5) over pixel centres, kernel widened by the
// reduction, weights normalised, edges clamped: a plain reference.
double catmullRom(double x) {
  x = std::abs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

std::vector<double> resample1d(const std::vector<double>& in, int outN) {
  int n = static_cast<int>(in.size());
  double s = static_cast<double>(outN) / n;
  double widen = s < 1 ? 1 / s : 1;
  std::vector<double> out(static_cast<size_t>(outN));
  for (int o = 0; o < outN; o++) {
    double centre = (o + 0.5) / s;
    double sum = 0, wsum = 0;
    for (int i = static_cast<int>(std::floor(centre - 2 * widen)) - 1;
         i <= static_cast<int>(std::ceil(centre + 2 * widen)) + 1; i++) {
      double w = catmullRom((i + 0.5 - centre) / widen);
      if (w == 0) continue;
      sum += w * in[static_cast<size_t>(std::clamp(i, 0, n - 1))];
      wsum += w;
    }
    out[static_cast<size_t>(o)] = sum / wsum;
  }
  return out;
}

// The largest difference, over every channel but alpha, between resizeCatmullRom
// and the plain reference applied along rows and then columns.
int worstDifferenceFromReference(const Image& src, int ow, int oh) {
  Image got = resizeCatmullRom(src, ow, oh);
  int worst = 0;
  for (int c = 0; c < 3; c++) {
    std::vector<std::vector<double>> rows;
    for (int y = 0; y < src.height; y++) {
      std::vector<double> line;
      for (int x = 0; x < src.width; x++) line.push_back(src.at(x, y)[c]);
      rows.push_back(resample1d(line, ow));
    }
    for (int x = 0; x < ow; x++) {
      std::vector<double> col;
      for (int y = 0; y < src.height; y++) col.push_back(rows[static_cast<size_t>(y)][static_cast<size_t>(x)]);
      auto out = resample1d(col, oh);
      for (int y = 0; y < oh; y++) {
        int want = static_cast<int>(std::lround(std::clamp(out[static_cast<size_t>(y)], 0.0, 255.0)));
        worst = std::max(worst, std::abs(want - got.at(x, y)[c]));
      }
    }
  }
  return worst;
}

TEST(ResizeTest, MatchesAPlainCatmullRomReference) {
  EXPECT_LE(worstDifferenceFromReference(noise(60, 40, 7), 23, 17), 2);
}

// Output rows drawn from one run of identical source rows are taken as that row
// (and copied down while the run lasts): runs of every length from 1 to 60, and
// a picture that is one run, must still match the reference.
TEST(ResizeTest, RunsOfIdenticalRowsMatchTheReference) {
  EXPECT_LE(worstDifferenceFromReference(stripes(90, 60, 13), 37, 700), 2);
  EXPECT_LE(worstDifferenceFromReference(stripes(90, 60, 14), 31, 271), 2);
  EXPECT_LE(worstDifferenceFromReference(filled(50, 300, {10, 200, 90, 255}), 20, 111), 0);
}

// The weights of an output pixel sum to one only up to float rounding, so a flat
// colour comes out a hair above or below its value: rounding to nearest must
// give the value back exactly at every level (truncation would lose one).
// Alpha differs from row to row, so rows are combined vertically, not copied.
TEST(ResizeTest, FlatColoursKeepTheirExactValueAtEveryLevel) {
  for (int v = 0; v < 256; v++) {
    Image src(9, 7);
    for (int y = 0; y < src.height; y++)
      for (int x = 0; x < src.width; x++) {
        uint8_t* p = src.at(x, y);
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(255 - v);
        p[2] = static_cast<uint8_t>(v / 3);
        p[3] = static_cast<uint8_t>(200 + y * 7);
      }
    Image got = resizeCatmullRom(src, 4, 3);
    for (int y = 0; y < got.height; y++)
      for (int x = 0; x < got.width; x++) {
        const uint8_t* p = got.at(x, y);
        ASSERT_EQ(p[0], v) << x << "," << y;
        ASSERT_EQ(p[1], 255 - v) << x << "," << y;
        ASSERT_EQ(p[2], v / 3) << x << "," << y;
      }
  }
}

// Large pictures are scaled in bands of rows on several threads: every output
// row must still come from its own source rows. Rows of one random value each
// make the result depend on the vertical pass alone.
TEST(ResizeTest, LargePicturesMatchTheReferenceInEveryRow) {
  const int sw = 1000, sh = 2000, ow = 500, oh = 1000;
  Image src(sw, sh);
  std::mt19937 rng(11);
  std::vector<double> column;
  for (int y = 0; y < sh; y++) {
    uint8_t v = static_cast<uint8_t>(rng() & 255);
    column.push_back(v);
    for (int x = 0; x < sw; x++) {
      uint8_t* p = src.at(x, y);
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  Image got = resizeCatmullRom(src, ow, oh);
  auto want = resample1d(column, oh);
  int worst = 0;
  for (int y = 0; y < oh; y++) {
    int w = static_cast<int>(std::lround(std::clamp(want[static_cast<size_t>(y)], 0.0, 255.0)));
    for (int x : {0, ow / 2, ow - 1}) worst = std::max(worst, std::abs(w - got.at(x, y)[0]));
  }
  EXPECT_LE(worst, 2);
}

// The hash only has to tell a frame from its predecessor: the same pixels give
// the same value, and a single changed byte anywhere in a full screen changes it.
TEST(HashTest, FrameHashSeesEverySingleByteChange) {
  Image a(1170, 2532);
  for (size_t i = 0; i < a.pix.size(); i++) a.pix[i] = static_cast<uint8_t>(i * 31 / 7);
  Image b = a;
  uint64_t base = frameHash(a.pix.data(), a.pix.size());
  EXPECT_EQ(frameHash(b.pix.data(), b.pix.size()), base);
  for (size_t at : {size_t{0}, a.pix.size() / 2 + 3, a.pix.size() - 1}) {
    Image c = a;
    c.pix[at] ^= 1;
    EXPECT_NE(frameHash(c.pix.data(), c.pix.size()), base) << "byte " << at;
  }
  EXPECT_NE(frameHash(a.pix.data(), a.pix.size() - 4), base);  // a shorter picture
}

}  // namespace
}  // namespace tapline::video
