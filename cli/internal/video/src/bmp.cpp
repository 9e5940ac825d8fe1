#include "tapline/video/bmp.h"

#include <unistd.h>

#include <algorithm>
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

// Reads the magic and the file size that start every file of the stream: the
// size, nothing at the end of the stream, or an error when they are not a BMP's.
base::Result<std::optional<uint32_t>> readBMPStart(ByteSource& src, uint8_t (&head)[6]) {
  TRY(bool more, readFull(src, head, sizeof head));
  if (!more) return std::optional<uint32_t>();
  uint32_t size = u32le(head + 2);
  if (head[0] != 'B' || head[1] != 'M' || size < kMinBMP || size > kMaxBMP)
    return base::Error("not a BMP stream");
  return std::optional<uint32_t>(size);
}

// Reads and drops n bytes; false at the end of the stream.
base::Result<bool> skipBytes(ByteSource& src, uint64_t n) {
  uint8_t scrap[4096];
  while (n > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof scrap));
    TRY(bool more, readFull(src, scrap, take));
    if (!more) return false;
    n -= take;
  }
  return true;
}

}  // namespace

base::Result<bool> readBMPInto(ByteSource& src, std::string& file) {
  uint8_t head[6];
  TRY(std::optional<uint32_t> start, readBMPStart(src, head));
  if (!start) return false;
  uint32_t size = *start;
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

// head holds at least the first kMinBMP bytes of a file of fileSize bytes.
base::Result<BMPLayout> parseBMPHeader(std::string_view head, uint64_t fileSize) {
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  if (head.size() < kMinBMP || fileSize < head.size() || p[0] != 'B' || p[1] != 'M')
    return base::Error("bmp: too short");
  uint32_t dataOff = u32le(p + 10);
  uint32_t dibSize = u32le(p + 14);
  if (dibSize < 40 || 14 + static_cast<uint64_t>(dibSize) > fileSize)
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
  if (dataOff < 14 + dibSize || dataOff + stride * h > fileSize)
    return base::Error("bmp: pixel data out of bounds");
  return BMPLayout{w, h, bottomUp, static_cast<size_t>(bpp / 8), stride, dataOff};
}

base::Result<BMPLayout> parseBMP(std::string_view file) {
  return parseBMPHeader(file, file.size());
}

// One row of the file as opaque RGBA.
void convertRow(const BMPLayout& l, const uint8_t* row, uint8_t* out) {
  for (int x = 0; x < l.w; x++, row += l.bytesPer, out += 4) {
    out[0] = row[2];
    out[1] = row[1];
    out[2] = row[0];
    out[3] = 255;
  }
}

// The picture row that the file's i-th row of pixels holds.
int pictureRow(const BMPLayout& l, int i) {
  return l.bottomUp ? l.h - 1 - i : i;
}

// img must be l.w × l.h.
void fillRGBA(const BMPLayout& l, std::string_view file, Image& img) {
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  for (int i = 0; i < l.h; i++)
    convertRow(l, p + l.dataOff + l.stride * static_cast<uint64_t>(i), img.at(0, pictureRow(l, i)));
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

base::Result<std::optional<ImagePtr>> BMPStream::next(ImagePool& pool) {
  using Next = std::optional<ImagePtr>;
  uint8_t start[6];
  TRY(std::optional<uint32_t> size, readBMPStart(src_, start));
  if (!size) return Next();
  std::string head(kMinBMP, '\0');
  std::memcpy(head.data(), start, sizeof start);
  TRY(bool more, readFull(src_, reinterpret_cast<uint8_t*>(head.data()) + sizeof start,
                          kMinBMP - sizeof start));
  if (!more) return Next();
  uint64_t read = kMinBMP;
  auto layout = parseBMPHeader(head, *size);
  if (!layout.ok()) {
    // Skipped whole, so that the next file starts where it should.
    TRY(bool whole, skipBytes(src_, *size - read));
    return whole ? Next(ImagePtr()) : Next();
  }
  const BMPLayout& l = *layout;
  // The rest of the header (bit-field masks) is not needed: the layout is BGR(X).
  TRY(more, skipBytes(src_, l.dataOff - read));
  if (!more) return Next();
  read = l.dataOff;
  std::shared_ptr<Image> img = pool.get(l.w, l.h);
  // Rows are read a batch at a time: one read call per batch, as large as the
  // source's own buffer, so that they go straight into the batch.
  int batch = static_cast<int>(std::max<uint64_t>(1, kRowBatchBytes / l.stride));
  rows_.resize(static_cast<size_t>(l.stride) * static_cast<size_t>(batch));
  for (int i = 0; i < l.h; i += batch) {
    int n = std::min(batch, l.h - i);
    TRY(more, readFull(src_, rows_.data(), static_cast<size_t>(l.stride) * static_cast<size_t>(n)));
    if (!more) return Next();
    for (int k = 0; k < n; k++)
      convertRow(l, rows_.data() + l.stride * static_cast<uint64_t>(k),
                 img->at(0, pictureRow(l, i + k)));
  }
  read += l.stride * static_cast<uint64_t>(l.h);
  TRY(more, skipBytes(src_, *size - read));
  if (!more) return Next();
  return Next(ImagePtr(std::move(img)));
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
