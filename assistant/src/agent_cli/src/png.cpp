/*
 * Builds a whole PNG in memory: the signature, then an IHDR, a single IDAT with the compressed
 * rows, and an IEND. A wrong buffer size or a zlib failure throws, so no partial image is
 * returned.
 */
#include "png.h"

#include <zlib.h>

#include <stdexcept>

namespace rudix::agent_cli {

namespace {

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the data alone, while the checksum covers type and data. An empty IEND thus
// takes 12 bytes: length 0, four letters, checksum.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                   static_cast<uInt>(body.size()))));
}

}  // namespace

std::string encode_png(std::uint32_t width, std::uint32_t height, const std::string& rgb) {
  if (rgb.size() != std::size_t{width} * height * 3)
    throw std::invalid_argument("encode_png: size");
  std::string raw;
  // One extra byte per row holds the filter type: 195 x 422 pixels need (585 + 1) * 422 = 247292
  // bytes.
  raw.reserve((std::size_t{width} * 3 + 1) * height);
  for (std::uint32_t y = 0; y < height; y++) {
    raw.push_back('\0');  // filter type "none"
    raw.append(rgb, std::size_t{y} * width * 3, std::size_t{width} * 3);
  }
  // Goes in as the room available and comes back as the bytes used, hence the later resize.
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("encode_png: compress");
  packed.resize(packed_size);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter, no interlace
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

}  // namespace rudix::agent_cli
