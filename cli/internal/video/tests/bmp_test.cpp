#include "tapline/video/bmp.h"

#include <gtest/gtest.h>

namespace tapline::video {
namespace {

// "BM", the 32-bit little-endian file size, then filler up to that size.
std::string bmpOfSize(uint32_t size, std::string_view magic = "BM") {
  std::string s(magic);
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  if (size > 6) s.append(size - 6, 'x');
  return s;
}

std::string headerOnly(uint32_t size) {
  return bmpOfSize(0).substr(0, 2) + bmpOfSize(size).substr(2, 4);
}

struct BoundsCase {
  const char* name;
  std::string stream;
  bool ok;
  size_t fileSize;  // 0 = end of stream
};

class ReadBMPBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(ReadBMPBounds, AcceptsOnlySizesBetween54BytesAnd64MiB) {
  const auto& tc = GetParam();
  MemSource src(tc.stream);
  auto got = readBMP(src);
  ASSERT_EQ(got.ok(), tc.ok) << (got.ok() ? "" : got.error().message());
  if (!tc.ok) {
    EXPECT_EQ(got.error().message(), "not a BMP stream");
    return;
  }
  EXPECT_EQ(got->has_value() ? (*got)->size() : 0, tc.fileSize);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBMPBounds,
    ::testing::Values(BoundsCase{"size_53_refused", headerOnly(53), false, 0},
                      BoundsCase{"size_54_read", bmpOfSize(54), true, 54},
                      BoundsCase{"size_over_64MiB_refused", headerOnly(kMaxBMP + 1), false, 0},
                      BoundsCase{"size_0xffffffff_refused", headerOnly(0xffffffffu), false, 0},
                      BoundsCase{"wrong_magic_refused", bmpOfSize(60, "PN"), false, 0},
                      BoundsCase{"empty_stream_ends", "", true, 0},
                      BoundsCase{"truncated_header_ends", "BM\x36", true, 0},
                      BoundsCase{"truncated_body_ends", bmpOfSize(100).substr(0, 80), true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadBMPTest, LargestAllowedFileIsRead) {
  std::string s = bmpOfSize(kMaxBMP);
  MemSource src(s);
  auto got = readBMP(src);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size(), kMaxBMP);
}

TEST(ReadBMPTest, ReadsFilesBackToBackThenEnds) {
  std::string s = bmpOfSize(60) + bmpOfSize(70);
  MemSource src(s);
  auto a = readBMP(src), b = readBMP(src), end = readBMP(src);
  ASSERT_TRUE(a.ok() && b.ok() && end.ok());
  EXPECT_EQ((*a)->size(), 60u);
  EXPECT_EQ((*b)->size(), 70u);
  EXPECT_FALSE(end->has_value());
}

Image gradient(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  return img;
}

// The decoder reads every picture into one buffer: a shorter picture after a
// longer one must come out at its own size, not with the tail of the last.
TEST(ReadBMPTest, ReusedBufferTakesEachFilesOwnSize) {
  std::string s = bmpOfSize(90) + bmpOfSize(60) + bmpOfSize(60, "PN");
  MemSource src(s);
  std::string buf;
  auto a = readBMPInto(src, buf);
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ(buf, bmpOfSize(90));
  auto b = readBMPInto(src, buf);
  ASSERT_TRUE(b.ok() && *b);
  EXPECT_EQ(buf, bmpOfSize(60));
  auto bad = readBMPInto(src, buf);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not a BMP stream");
}

TEST(DecodeBMPTest, RoundTripsOddWidthsWithRowPadding) {
  Image img = gradient(5, 3);  // 15-byte rows padded to 16
  auto back = decodeBMP(encodeBMP(img));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->width, 5);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->pix, img.pix);
}

TEST(DecodeBMPTest, ReadsTopDown32BitPictures) {
  // 2 x 2, height -2 (top-down), 32 bits, BI_BITFIELDS with the usual masks.
  std::string s = encodeBMP(gradient(2, 2));
  std::string hdr = s.substr(0, 54);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) hdr[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  hdr[28] = 32;
  put32(22, static_cast<uint32_t>(-2));
  put32(30, 3);
  put32(10, 54);
  std::string px =
      std::string("\x01\x02\x03\xff\x04\x05\x06\xff\x07\x08\x09\xff\x0a\x0b\x0c\xff", 16);
  std::string file = hdr + px;
  put32(2, static_cast<uint32_t>(file.size()));
  file.replace(0, 54, hdr);
  auto img = decodeBMP(file);
  ASSERT_TRUE(img.ok()) << img.error().message();
  const uint8_t* first = img->at(0, 0);
  EXPECT_EQ(first[0], 3);  // BGR on disk, RGB in memory, top row first
  EXPECT_EQ(first[1], 2);
  EXPECT_EQ(first[2], 1);
  EXPECT_EQ(img->at(1, 1)[0], 0x0c);
}

TEST(DecodeBMPTest, RefusesPixelDataBeyondTheFile) {
  std::string s = encodeBMP(gradient(4, 4));
  s.resize(s.size() - 1);
  auto img = decodeBMP(s);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "bmp: pixel data out of bounds");
}

TEST(DecodeBMPTest, RefusesNegativeOrHugeSizes) {
  for (uint32_t width : {0u, static_cast<uint32_t>(-5), 40000u}) {
    std::string s = encodeBMP(gradient(2, 2));
    for (int i = 0; i < 4; i++) s[18 + i] = static_cast<char>((width >> (8 * i)) & 0xff);
    EXPECT_FALSE(decodeBMP(s).ok()) << width;
  }
}

// Pictures from a pool: the same pixels as a fresh decode, a released frame's
// buffer is handed out again (even with other pixels in it, all are rewritten),
// another size gets its own buffer, and frames may outlive their pool.
TEST(DecodeBMPTest, PooledPicturesMatchFreshOnesAndRecycleBuffers) {
  std::string first = encodeBMP(gradient(33, 17));
  Image other = gradient(33, 17);
  for (auto& b : other.pix) b = static_cast<uint8_t>(~b | 1);
  std::string second = encodeBMP(other);

  auto pool = std::make_unique<ImagePool>(2);
  auto a = decodeBMP(first, *pool);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ((*a)->pix, decodeBMP(first)->pix);
  const uint8_t* buffer = (*a)->pix.data();
  a->reset();

  auto b = decodeBMP(second, *pool);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->pix.data(), buffer) << "the released buffer was not reused";
  EXPECT_EQ((*b)->pix, decodeBMP(second)->pix);

  auto small = decodeBMP(encodeBMP(gradient(5, 4)), *pool);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)->width, 5);
  EXPECT_EQ((*small)->pix.size(), 5u * 4 * 4);
  EXPECT_NE((*small)->pix.data(), (*b)->pix.data());

  pool.reset();
  EXPECT_EQ((*b)->pix, decodeBMP(second)->pix);  // still readable after the pool is gone
}

}  // namespace
}  // namespace tapline::video
