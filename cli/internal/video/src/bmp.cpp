#include "tapline/video/bmp.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tapline::video {

base::Result<size_t> FdSource::read(uint8_t* dst, size_t n) {
  if (pos_ == len_) {
    // Large reads skip the buffer: a picture is copied once.
    for (;;) {
      ssize_t got = n >= buf_.size() ? ::read(fd_, dst, n) : ::read(fd_, buf_.data(), buf_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::Error("read: " + base::errnoText(errno));
      if (n >= buf_.size()) return static_cast<size_t>(got);
      pos_ = 0;
      len_ = static_cast<size_t>(got);
      break;
    }
    if (len_ == 0) return size_t{0};
  }
  size_t k = std::min(n, len_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Result<size_t> MemSource::read(uint8_t* dst, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(dst, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

namespace {

// Fills dst completely; false at the end of the stream.
base::Result<bool> readFull(ByteSource& src, uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    TRY(size_t got, src.read(dst + done, n - done));
    if (got == 0) return false;
    done += got;
  }
  return true;
}

uint32_t u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t u16le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

base::Result<bool> readBMPInto(ByteSource& src, std::string& file) {
  uint8_t head[6];
  TRY(bool more, readFull(src, head, sizeof head));
  if (!more) return false;
  uint32_t size = u32le(head + 2);
  if (head[0] != 'B' || head[1] != 'M' || size < kMinBMP || size > kMaxBMP)
    return base::Error("not a BMP stream");
  file.resize(size);
  std::memcpy(file.data(), head, sizeof head);
  return readFull(src, reinterpret_cast<uint8_t*>(file.data()) + 6, size - 6);
}

base::Result<std::optional<std::string>> readBMP(ByteSource& src) {
  std::string file;
  TRY(bool whole, readBMPInto(src, file));
  if (!whole) return std::optional<std::string>();
  return std::optional<std::string>(std::move(file));
}

namespace {

// Where a BMP file's pixels are and how they are laid out.
struct BMPLayout {
  int w = 0, h = 0;
  bool bottomUp = false;
  size_t bytesPer = 0;
  uint64_t stride = 0;
  uint32_t dataOff = 0;
};

base::Result<BMPLayout> parseBMP(std::string_view file) {
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  if (file.size() < kMinBMP || p[0] != 'B' || p[1] != 'M') return base::Error("bmp: too short");
  uint32_t dataOff = u32le(p + 10);
  uint32_t dibSize = u32le(p + 14);
  if (dibSize < 40 || 14 + static_cast<uint64_t>(dibSize) > file.size())
    return base::Error("bmp: unsupported header");
  int32_t w = static_cast<int32_t>(u32le(p + 18));
  int32_t hRaw = static_cast<int32_t>(u32le(p + 22));
  uint16_t bpp = u16le(p + 28);
  uint32_t compression = u32le(p + 30);
  if (w <= 0 || hRaw == 0 || hRaw == INT32_MIN || w > 32768 || hRaw > 32768 || hRaw < -32768)
    return base::Error("bmp: bad size");
  bool bottomUp = hRaw > 0;
  int h = bottomUp ? hRaw : -hRaw;
  if (bpp != 24 && bpp != 32) return base::Error("bmp: unsupported depth");
  // 32-bit pictures come as plain BGRX or with the standard BGRA bit fields.
  if (!(compression == 0 || (compression == 3 && bpp == 32)))
    return base::Error("bmp: compressed pictures are not supported");
  uint64_t stride = ((static_cast<uint64_t>(bpp) * w + 31) / 32) * 4;
  if (dataOff < 14 + dibSize || dataOff + stride * h > file.size())
    return base::Error("bmp: pixel data out of bounds");
  return BMPLayout{w, h, bottomUp, static_cast<size_t>(bpp / 8), stride, dataOff};
}

// img must be l.w × l.h.
void fillRGBA(const BMPLayout& l, std::string_view file, Image& img) {
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  for (int y = 0; y < l.h; y++) {
    const uint8_t* row =
        p + l.dataOff + l.stride * static_cast<uint64_t>(l.bottomUp ? l.h - 1 - y : y);
    uint8_t* out = img.at(0, y);
    for (int x = 0; x < l.w; x++, row += l.bytesPer, out += 4) {
      out[0] = row[2];
      out[1] = row[1];
      out[2] = row[0];
      out[3] = 255;
    }
  }
}

}  // namespace

base::Result<Image> decodeBMP(std::string_view file) {
  TRY(BMPLayout l, parseBMP(file));
  Image img(l.w, l.h);
  fillRGBA(l, file, img);
  return img;
}

base::Result<ImagePtr> decodeBMP(std::string_view file, ImagePool& pool) {
  TRY(BMPLayout l, parseBMP(file));
  std::shared_ptr<Image> img = pool.get(l.w, l.h);
  fillRGBA(l, file, *img);
  return ImagePtr(std::move(img));
}

std::string encodeBMP(const Image& img) {
  uint32_t stride = ((24u * static_cast<uint32_t>(img.width) + 31) / 32) * 4;
  uint32_t dataSize = stride * static_cast<uint32_t>(img.height);
  std::string s;
  s.reserve(54 + dataSize);
  s += "BM";
  put32(s, 54 + dataSize);
  put32(s, 0);
  put32(s, 54);
  put32(s, 40);
  put32(s, static_cast<uint32_t>(img.width));
  put32(s, static_cast<uint32_t>(img.height));
  put16(s, 1);
  put16(s, 24);
  put32(s, 0);
  put32(s, dataSize);
  put32(s, 2835);
  put32(s, 2835);
  put32(s, 0);
  put32(s, 0);
  for (int y = img.height - 1; y >= 0; y--) {
    const uint8_t* px = img.at(0, y);
    for (int x = 0; x < img.width; x++, px += 4) {
      s.push_back(static_cast<char>(px[2]));
      s.push_back(static_cast<char>(px[1]));
      s.push_back(static_cast<char>(px[0]));
    }
    s.append(stride - static_cast<uint32_t>(img.width) * 3, '\0');
  }
  return s;
}

}  // namespace tapline::video
