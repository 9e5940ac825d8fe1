// PNG writer for screenshots. The container is simple enough to write directly
// (signature, IHDR, IDAT, IEND, each with its CRC); the pixels go through zlib.
//
// Phone screens are mostly flat: most rows repeat the row above exactly. Such a
// row filtered with Up is all zeros, and a run of them is always the same bytes,
// so their compressed form is made once per row length and spliced into the
// stream instead of being compressed again for every screenshot. The compressor
// only sees the rows that differ from the row above (filtered with Sub).
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tapline/video/image.h"

namespace tapline::video {

namespace {

constexpr uint8_t kFilterSub = 1;
constexpr uint8_t kFilterUp = 2;

// A run of repeated rows shorter than this is cheaper to compress inline than to
// splice: a splice costs a full flush (a few bytes and a reset of the match finder).
constexpr int kMinSplicedRun = 4;
// Precompressed runs come in 1, 2, 4, ... 2^(kRunSizes-1) rows.
constexpr int kRunSizes = 7;
// Rows filtered before they are handed to the compressor together.
constexpr int kRowsPerBatch = 32;
// IDAT payloads are cut at this size (any size up to 2^31-1 is valid).
constexpr size_t kIdatBytes = 1 << 20;

bool encodable(const Image& img) {
  return img.width > 0 && img.height > 0 &&
         img.pix.size() == static_cast<size_t>(img.width) * img.height * 4;
}

// What one pass over the pixels tells: which rows repeat the row above, and
// whether any pixel is not fully opaque.
struct RowScan {
  // For each row, how many rows from it on (itself included) repeat the row above.
  std::vector<int> repeatRun;
  bool opaque = true;
};

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whole words, no early exit: most rows of a screen do repeat, so they are read
// to the end anyway, and the loop vectorises. Rows are a whole number of 4-byte
// pixels; the alpha bytes sit at the same offsets (3, 7) of every 8-byte word.
RowScan scanRows(const Image& img) {
  RowScan scan;
  scan.repeatRun.assign(static_cast<size_t>(img.height) + 1, 0);
  const size_t stride = img.stride(), words = stride / 8;
  std::vector<uint8_t> repeats(static_cast<size_t>(img.height), 0);
  uint64_t allBits = ~uint64_t{0};
  for (int y = 0; y < img.height; y++) {
    const uint8_t* row = img.at(0, y);
    const uint8_t* above = y > 0 ? img.at(0, y - 1) : row;
    uint64_t differ = 0, all = ~uint64_t{0};
    for (size_t i = 0; i < words; i++) {
      uint64_t v = load64(row + i * 8);
      differ |= v ^ load64(above + i * 8);
      all &= v;
    }
    if (stride % 8) {
      uint32_t v = load32(row + words * 8);
      differ |= v ^ load32(above + words * 8);
      all &= v | 0xffffffff00000000ULL;
    }
    allBits &= all;
    repeats[static_cast<size_t>(y)] = y > 0 && differ == 0;
  }
  for (int y = img.height - 1; y > 0; y--)
    if (repeats[static_cast<size_t>(y)])
      scan.repeatRun[static_cast<size_t>(y)] = scan.repeatRun[static_cast<size_t>(y) + 1] + 1;
  uint8_t bytes[8];
  std::memcpy(bytes, &allBits, 8);
  scan.opaque = bytes[3] == 0xff && bytes[7] == 0xff;
  return scan;
}

// Byte-wise a - b for four bytes at once (no borrow between lanes).
uint32_t subBytes(uint32_t a, uint32_t b) {
  constexpr uint32_t kHigh = 0x80808080;
  return ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
}

// One scanline filtered with Sub: each sample minus the same sample of the pixel
// to its left. The RGB form stores four bytes per pixel and advances by three, so
// line must have one spare byte after it.
void filterSub(const uint8_t* rgba, int width, int channels, uint8_t* line) {
  line[0] = kFilterSub;
  uint8_t* out = line + 1;
  if (channels == 4) {
    std::memcpy(out, rgba, 4);
    for (size_t i = 4; i < static_cast<size_t>(width) * 4; i++)
      out[i] = static_cast<uint8_t>(rgba[i] - rgba[i - 4]);
    return;
  }
  uint32_t left = 0;
  for (size_t x = 0; x < static_cast<size_t>(width); x++) {
    uint32_t px = load32(rgba + x * 4);
    uint32_t d = subBytes(px, left);
    std::memcpy(out + x * 3, &d, 4);
    left = px;
  }
}

void filterUpRepeat(size_t lineBytes, uint8_t* line) {
  line[0] = kFilterUp;
  std::memset(line + 1, 0, lineBytes - 1);
}

void putBigEndian32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void appendChunk(std::string& out, const char* type, const void* data, size_t n) {
  putBigEndian32(out, static_cast<uint32_t>(n));
  size_t start = out.size();
  out.append(type, 4);
  out.append(static_cast<const char*>(data), n);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + start),
                                             static_cast<uInt>(out.size() - start)));
  putBigEndian32(out, crc);
}

// A raw deflate stream being built in memory.
class Deflater {
 public:
  explicit Deflater(int level) {
    // Negative window bits: no zlib header or checksum, the caller writes them.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }

  // Compresses n bytes; with a flush other than Z_NO_FLUSH everything so far is out.
  bool put(const uint8_t* in, size_t n, int flush, std::string& out) {
    std::array<Bytef, 1 << 16> buf;
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(n);
    do {
      z_.next_out = buf.data();
      z_.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&z_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z_.avail_out);
    } while (z_.avail_out == 0);
    return z_.avail_in == 0;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Compressed runs of repeated rows of one row length. Each piece is raw deflate
// that refers to nothing before its own start and ends on a byte boundary (a
// sync flush), so it can go between any two byte-aligned parts of a stream.
struct PrecompressedRuns {
  std::array<std::string, kRunSizes> deflated;  // [i] decodes to 2^i repeated rows
  std::array<uLong, kRunSizes> adler{};         // Adler-32 of those rows' bytes
};

std::shared_ptr<const PrecompressedRuns> makePrecompressedRuns(size_t lineBytes) {
  auto runs = std::make_shared<PrecompressedRuns>();
  std::vector<uint8_t> rows(lineBytes << (kRunSizes - 1));
  for (size_t at = 0; at < rows.size(); at += lineBytes) filterUpRepeat(lineBytes, &rows[at]);
  for (int i = 0; i < kRunSizes; i++) {
    size_t n = lineBytes << i;
    // Made once per row length: worth the best compression.
    Deflater d(Z_BEST_COMPRESSION);
    if (!d.ok() || !d.put(rows.data(), n, Z_SYNC_FLUSH, runs->deflated[static_cast<size_t>(i)]))
      return nullptr;
    runs->adler[static_cast<size_t>(i)] = adler32(1, rows.data(), static_cast<uInt>(n));
  }
  return runs;
}

// Screenshots come in a few sizes (full frame, agent-sized, with or without
// alpha), so a handful of row lengths covers them.
std::shared_ptr<const PrecompressedRuns> precompressedRunsFor(size_t lineBytes) {
  constexpr size_t kKeep = 8;
  static std::mutex mu;
  static std::map<size_t, std::shared_ptr<const PrecompressedRuns>> cache;  // guarded by mu
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(lineBytes); it != cache.end()) return it->second;
  }
  auto runs = makePrecompressedRuns(lineBytes);
  if (!runs) return nullptr;
  std::lock_guard lk(mu);
  if (cache.size() >= kKeep) cache.clear();
  cache.emplace(lineBytes, runs);
  return runs;
}

// The zlib stream of the filtered scanlines, IDAT's content.
class ScanlineStream {
 public:
  ScanlineStream(const Image& img, const RowScan& scan)
      : img_(img),
        repeatRun_(scan.repeatRun),
        channels_(scan.opaque ? 3 : 4),
        lineBytes_(1 + static_cast<size_t>(img.width) * static_cast<size_t>(channels_)),
        deflater_(Z_BEST_SPEED),
        batch_(lineBytes_ * kRowsPerBatch + 1) {}  // + the spare byte filterSub needs

  base::Result<std::string> build() {
    if (!deflater_.ok()) return base::Error("png: cannot start the compressor");
    // Pictures too short for a spliced run never need the precompressed runs.
    std::shared_ptr<const PrecompressedRuns> runs;
    if (img_.height > kMinSplicedRun) runs = precompressedRunsFor(lineBytes_);

    // zlib header: deflate with a 32 KiB window, fastest level (FLEVEL 0).
    out_.assign("\x78\x01", 2);
    for (int y = 0; y < img_.height;) {
      int run = repeatRun_[static_cast<size_t>(y)];
      if (runs && run >= kMinSplicedRun) {
        if (!flushBatch(Z_FULL_FLUSH)) return compressError();
        splice(*runs, run);
        y += run;
        continue;
      }
      uint8_t* line = batch_.data() + batchRows_ * lineBytes_;
      if (run > 0)
        filterUpRepeat(lineBytes_, line);
      else
        filterSub(img_.at(0, y), img_.width, channels_, line);
      y++;
      if (++batchRows_ == kRowsPerBatch && !flushBatch(Z_NO_FLUSH)) return compressError();
    }
    if (!flushBatch(Z_FINISH)) return compressError();
    putBigEndian32(out_, static_cast<uint32_t>(adler_));
    return std::move(out_);
  }

 private:
  static base::Error compressError() { return base::Error("png: compression failed"); }

  bool flushBatch(int flush) {
    size_t n = batchRows_ * lineBytes_;
    batchRows_ = 0;
    adler_ = adler32(adler_, batch_.data(), static_cast<uInt>(n));
    return deflater_.put(batch_.data(), n, flush, out_);
  }

  // The stream is byte-aligned after a full flush, and the compressor will not
  // refer back across it, so precompressed runs can follow.
  void splice(const PrecompressedRuns& runs, int rows) {
    for (int i = kRunSizes - 1; i >= 0; i--) {
      int size = 1 << i;
      for (; rows >= size; rows -= size) {
        out_ += runs.deflated[static_cast<size_t>(i)];
        adler_ = adler32_combine(adler_, runs.adler[static_cast<size_t>(i)],
                                 static_cast<z_off_t>(lineBytes_) * size);
      }
    }
  }

  const Image& img_;
  const std::vector<int>& repeatRun_;
  const int channels_;
  const size_t lineBytes_;
  Deflater deflater_;
  std::vector<uint8_t> batch_;
  size_t batchRows_ = 0;
  uLong adler_ = 1;
  std::string out_;
};

void appendHeader(std::string& out, const Image& img, bool alpha) {
  out.append("\x89PNG\r\n\x1a\n", 8);
  uint8_t ihdr[13];
  const uint32_t dims[2] = {static_cast<uint32_t>(img.width), static_cast<uint32_t>(img.height)};
  for (int i = 0; i < 2; i++)
    for (int b = 0; b < 4; b++) ihdr[i * 4 + b] = static_cast<uint8_t>(dims[i] >> (24 - 8 * b));
  ihdr[8] = 8;              // bits per sample
  ihdr[9] = alpha ? 6 : 2;  // colour type: RGBA or RGB
  ihdr[10] = 0;             // deflate
  ihdr[11] = 0;             // adaptive filtering (one filter byte per row)
  ihdr[12] = 0;             // not interlaced
  appendChunk(out, "IHDR", ihdr, sizeof ihdr);
}

}  // namespace

base::Result<std::string> encodePng(const Image& img) {
  if (!encodable(img)) return base::Error("png: empty or inconsistent picture");
  // An opaque picture goes out as RGB: a quarter fewer bytes to filter and
  // compress, and a smaller file for the agent.
  RowScan scan = scanRows(img);
  bool alpha = !scan.opaque;
  std::string zlibStream;
  TRY(zlibStream, ScanlineStream(img, scan).build());

  std::string out;
  out.reserve(zlibStream.size() + 128);
  appendHeader(out, img, alpha);
  for (size_t at = 0; at < zlibStream.size(); at += kIdatBytes)
    appendChunk(out, "IDAT", zlibStream.data() + at, std::min(kIdatBytes, zlibStream.size() - at));
  appendChunk(out, "IEND", "", 0);
  return out;
}

}  // namespace tapline::video
