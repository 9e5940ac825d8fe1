#include "tapline/video/bmp.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tapline::video {
namespace {

// "BM" and the 32-bit little-endian file size, with nothing after them.
std::string headerOnly(uint32_t size, std::string_view magic = "BM") {
  std::string s(magic);
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return s;
}

// The header, then filler up to the size it names.
std::string bmpOfSize(uint32_t size, std::string_view magic = "BM") {
  std::string s = headerOnly(size, magic);
  if (size > s.size()) s.append(size - s.size(), 'x');
  return s;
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

namespace tapline::video {
namespace {

// Hands out at most a few bytes per read, as a pipe may: a picture's rows then
// arrive in pieces.
class DribbleSource : public ByteSource {
 public:
  DribbleSource(std::string_view data, size_t most) : data_(data), most_(most) {}
  base::Result<size_t> read(uint8_t* dst, size_t n) override {
    return data_.read(dst, std::min(n, most_));
  }

 private:
  MemSource data_;
  size_t most_;
};

void put32At(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 3 x 2 top-down 32-bit picture whose pixels start after a 124-byte header.
std::string topDown32WithLongHeader() {
  std::string file(14 + 124, '\0');
  file[0] = 'B', file[1] = 'M';
  put32At(file, 10, 14 + 124);
  put32At(file, 14, 124);
  put32At(file, 18, 3);
  put32At(file, 22, static_cast<uint32_t>(-2));
  file[26] = 1;
  file[28] = 32;
  put32At(file, 30, 3);
  for (int i = 0; i < 3 * 2 * 4; i++) file.push_back(static_cast<char>(i * 9));
  put32At(file, 2, static_cast<uint32_t>(file.size()));
  return file;
}

// A file whose size field counts bytes after its pixels.
std::string withTrailingBytes(std::string file, size_t extra) {
  file.append(extra, '\x5a');
  put32At(file, 2, static_cast<uint32_t>(file.size()));
  return file;
}

// A picture read as its rows arrive is the picture decodeBMP makes of the whole
// file, however the bytes are split, and the next file starts where it should.
TEST(BMPStreamTest, PicturesMatchWholeFileDecodesBackToBack) {
  const std::vector<std::string> files = {
      encodeBMP(gradient(5, 3)),  // 15-byte rows padded to 16, bottom-up
      topDown32WithLongHeader(),
      withTrailingBytes(encodeBMP(gradient(4, 4)), 7),
      encodeBMP(gradient(33, 17)),
  };
  std::string stream;
  for (const auto& f : files) stream += f;
  for (size_t most : {size_t{1}, size_t{7}, size_t{64 << 10}}) {
    DribbleSource src(stream, most);
    BMPStream bmps(src);
    ImagePool pool(2);
    for (const auto& f : files) {
      auto want = decodeBMP(f);
      ASSERT_TRUE(want.ok()) << want.error().message();
      auto got = bmps.next(pool);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_TRUE(got->has_value() && **got) << "reads of " << most;
      EXPECT_EQ((**got)->width, want->width);
      EXPECT_EQ((**got)->height, want->height);
      EXPECT_EQ((**got)->pix, want->pix) << "reads of " << most;
    }
    auto end = bmps.next(pool);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
}

// A file that does not decode is read past whole: a null picture, and the next
// file still comes out right.
TEST(BMPStreamTest, UndecodableFileIsSkippedWhole) {
  std::string depth16 = encodeBMP(gradient(4, 2));
  depth16[28] = 16;
  std::string beyond = encodeBMP(gradient(4, 4));
  put32At(beyond, 22, 40);  // says 40 rows; the file holds 4
  std::string good = encodeBMP(gradient(6, 5));
  for (const std::string& bad : {depth16, beyond}) {
    std::string stream = bad + good;
    MemSource src(stream);
    BMPStream bmps(src);
    ImagePool pool;
    auto skipped = bmps.next(pool);
    ASSERT_TRUE(skipped.ok()) << skipped.error().message();
    ASSERT_TRUE(skipped->has_value());
    EXPECT_EQ(**skipped, nullptr);
    auto next = bmps.next(pool);
    ASSERT_TRUE(next.ok() && next->has_value() && **next);
    EXPECT_EQ((**next)->pix, decodeBMP(good)->pix);
  }
}

// A stream cut anywhere inside a file ends there; one that is not BMP files is
// an error.
TEST(BMPStreamTest, CutStreamEndsAndForeignStreamIsRefused) {
  std::string file = withTrailingBytes(encodeBMP(gradient(5, 3)), 3);
  for (size_t cut : {size_t{3}, size_t{20}, size_t{54}, size_t{60}, file.size() - 1}) {
    std::string part = file.substr(0, cut);
    MemSource src(part);
    BMPStream bmps(src);
    ImagePool pool;
    auto got = bmps.next(pool);
    ASSERT_TRUE(got.ok()) << cut;
    EXPECT_FALSE(got->has_value()) << cut;
  }
  std::string foreign = bmpOfSize(60, "PN");
  MemSource src(foreign);
  BMPStream bmps(src);
  ImagePool pool;
  auto got = bmps.next(pool);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "not a BMP stream");
}

}  // namespace
}  // namespace tapline::video
