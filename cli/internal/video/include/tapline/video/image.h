#pragma once
// Pictures of the phone's screen: 8-bit RGBA in memory, PNG/JPEG on the wire,
// Catmull-Rom downscaling for screenshots.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tapline::video {

// Row-major RGBA, 4 bytes per pixel, row 0 at the top, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  Image() = default;
  Image(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * h * 4, 0) {}

  size_t stride() const { return static_cast<size_t>(width) * 4; }
  uint8_t* at(int x, int y) { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* at(int x, int y) const {
    return pix.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
};

// Frames are shared read-only between the frame state, viewers and handlers.
using ImagePtr = std::shared_ptr<const Image>;

// Pictures for a stream of frames of one size. A frame's pixel buffer goes back
// to the pool when its last holder lets go, so a stream reuses a few buffers
// instead of allocating (and faulting in) several megabytes per frame. Safe to
// use from several threads; frames may outlive the pool.
class ImagePool {
 public:
  explicit ImagePool(size_t keep = 3);
  // A w×h picture whose pixels are unspecified (a recycled frame's, or zero).
  std::shared_ptr<Image> get(int w, int h);

 private:
  struct Spare;
  std::shared_ptr<Spare> spare_;
};

// PNG, RGB when every pixel is opaque, else RGBA. Rows that differ from the row
// above go through zlib's fastest level; runs of repeated rows are spliced in
// precompressed (screenshots travel as base64, but latency matters more).
base::Result<std::string> encodePng(const Image& img);
// Baseline JPEG; quality 1..100.
base::Result<std::string> encodeJpeg(const Image& img, int quality);

// PNG, JPEG or BMP by their signatures; always 8-bit RGBA out.
base::Result<Image> decodeImage(std::string_view bytes);
base::Result<Image> decodePng(std::string_view bytes);
base::Result<Image> decodeJpeg(std::string_view bytes);

// Resamples the whole picture to w x h with the Catmull-Rom kernel.
Image resizeCatmullRom(const Image& src, int w, int h);

// For each row, the first row of the run of identical rows it belongs to (phone
// screens are mostly such runs, which scalers work on once).
std::vector<int> sameRowRuns(const Image& img);

// A screenshot as sent to the agent.
struct Encoded {
  std::string format;  // "png" or "jpeg"
  std::string bytes;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bounds of the encoded picture
};

inline constexpr int kDefaultJpegQuality = 90;

// The size of a w x h picture once scaled as Encode scales it: scale outside (0,1]
// means 1, max size (when positive) only ever shrinks the longer side to it. Phone
// actions use it to read coordinates taken from such a scaled screenshot.
std::pair<int, int> ScaledSize(int w, int h, int maxSize, double scale);

// Scales (scale outside (0,1] means 1; max size only ever shrinks) and encodes as
// "png" (or empty) or "jpeg"/"jpg"; other formats fail with "format must be png or jpeg".
base::Result<Encoded> Encode(const Image& img, std::string_view format, int quality, int maxSize,
                             double scale);

// Tells a frame from its predecessor: XXH3-64 over the pixel bytes. Never shown,
// stored or sent, so only its speed and spread matter (it runs on every frame).
uint64_t frameHash(const uint8_t* data, size_t n);
// The hash of "no picture".
inline constexpr uint64_t kNoFrameHash = 0;

}  // namespace tapline::video
