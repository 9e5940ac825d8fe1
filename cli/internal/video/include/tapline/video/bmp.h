#pragma once
// The decoder's output: a stream of BMP files back to back on a pipe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tapline/video/image.h"

namespace tapline::video {

// BMP files we accept from the stream: header-only up to 64 MiB.
inline constexpr uint32_t kMinBMP = 54;
inline constexpr uint32_t kMaxBMP = 64u << 20;

// Where readBMP takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; 0 at the end of the stream.
  virtual base::Result<size_t> read(uint8_t* dst, size_t n) = 0;
};

// A file descriptor read through a buffer (1 MiB: one read per picture or so).
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd, size_t bufSize = 1 << 20) : fd_(fd), buf_(bufSize) {}
  base::Result<size_t> read(uint8_t* dst, size_t n) override;

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
};

class MemSource : public ByteSource {
 public:
  explicit MemSource(std::string_view data) : data_(data) {}
  base::Result<size_t> read(uint8_t* dst, size_t n) override;

 private:
  std::string_view data_;
};

// The next whole BMP file; nothing at the end of the stream (also mid-file, when
// the decoder died); "not a BMP stream" when the header is not a BMP's.
base::Result<std::optional<std::string>> readBMP(ByteSource& src);
// The same into a buffer the caller keeps between pictures: a stream of
// same-sized pictures then reuses one allocation instead of a fresh one each.
// False at the end of the stream.
base::Result<bool> readBMPInto(ByteSource& src, std::string& file);

// The stream of BMP files read picture by picture, each straight into a picture
// from the pool: no copy of a whole file is made or kept between pictures.
class BMPStream {
 public:
  explicit BMPStream(ByteSource& src) : src_(src) {}
  // The next picture as decodeBMP makes it; nothing at the end of the stream (also
  // mid-file); a null picture for a file that does not decode (read past whole);
  // "not a BMP stream" when the stream is not BMP files back to back.
  base::Result<std::optional<ImagePtr>> next(ImagePool& pool);

 private:
  // About what a pipe holds: a batch is one read where the data is there.
  static constexpr uint64_t kRowBatchBytes = 64 * 1024;
  ByteSource& src_;
  std::vector<uint8_t> rows_;  // a batch of the file's rows of pixels
};

// An uncompressed 24- or 32-bit BMP (bottom-up or top-down) as opaque RGBA.
base::Result<Image> decodeBMP(std::string_view file);
// The same into a picture from the pool.
base::Result<ImagePtr> decodeBMP(std::string_view file, ImagePool& pool);

// The reverse, 24-bit bottom-up: for tests and the simulator.
std::string encodeBMP(const Image& img);

}  // namespace tapline::video
