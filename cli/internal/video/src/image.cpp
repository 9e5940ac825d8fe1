/*
 * Converts pictures between compressed files and RGBA pixels in memory, and recycles pixel
 * buffers. Decoding picks the format from the leading bytes; encoding checks the picture, shrinks
 * it if asked, then writes PNG or JPEG. Failures inside libjpeg return by longjmp and come out as
 * ordinary error results. ImagePool is separate from this path: its pictures hand their buffers
 * back when the last reference goes.
 */
#include "tapline/video/image.h"

#include <jpeglib.h>
#include <png.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <mutex>

#include "tapline/video/bmp.h"

namespace tapline::video {

uint64_t frameHash(const uint8_t* data, size_t n) {
  return XXH3_64bits(data, n);
}

// ---- PNG ----

namespace {

// Encoding reads rows by width and height without looking at the buffer's length, so the two must
// agree exactly: a 2x3 picture needs 24 bytes.
bool validSize(const Image& img) {
  return img.width > 0 && img.height > 0 &&
         img.pix.size() == static_cast<size_t>(img.width) * img.height * 4;
}

}  // namespace

base::Result<Image> decodePng(std::string_view bytes) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size()))
    return base::Error(std::string("png: ") + pi.message);
  pi.format = PNG_FORMAT_RGBA;
  // The size comes from the input's header, so it is checked before memory for the pixels is
  // allocated.
  if (pi.width == 0 || pi.height == 0 || pi.width > 32768 || pi.height > 32768) {
    png_image_free(&pi);
    return base::Error("png: picture size out of range");
  }
  Image img(static_cast<int>(pi.width), static_cast<int>(pi.height));
  if (!png_image_finish_read(&pi, nullptr, img.pix.data(), static_cast<png_int_32>(img.stride()),
                             nullptr)) {
    std::string msg = pi.message;
    png_image_free(&pi);
    return base::Error("png: " + msg);
  }
  return img;
}

// ---- JPEG ----

namespace {

struct JpegErr {
  // Must stay the first member: jpegError casts the jpeg_error_mgr pointer back to the whole
  // JpegErr.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

// libjpeg requires that error_exit does not return, so this formats the message and jumps to the
// setjmp of the function that made the call.
void jpegError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Keeps libjpeg's warnings and traces off stderr; damage it merely warns about does not fail the
// call.
void jpegQuiet(j_common_ptr, int) {}

}  // namespace

base::Result<std::string> encodeJpeg(const Image& img, int quality) {
  if (!validSize(img)) return base::Error("jpeg: empty or inconsistent picture");
  jpeg_compress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegError;
  err.mgr.emit_message = jpegQuiet;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return base::Error(std::string("jpeg: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // Has to follow in_color_space, from which libjpeg derives its defaults.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);  // baseline tables
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.at(0, static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest leaves its output buffer to the caller, and out already holds a copy.
  std::free(buf);
  return out;
}

base::Result<Image> decodeJpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegError;
  err.mgr.emit_message = jpegQuiet;
  // Declared ahead of setjmp so that a jump out of the decoding below does not skip its
  // destructor.
  Image img;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return base::Error(std::string("jpeg: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > 32768 ||
      cinfo.image_height > 32768) {
    jpeg_destroy_decompress(&cinfo);
    return base::Error("jpeg: picture size out of range");
  }
  // Set between reading the header, which fills in a default, and starting, which fixes the row
  // layout. Rows then arrive as four bytes a pixel, matching Image.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  img = Image(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img.at(0, static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return img;
}

base::Result<Image> decodeImage(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return decodePng(bytes);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff") return decodeJpeg(bytes);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "BM") return decodeBMP(bytes);
  return base::Error("unknown picture format (not PNG, JPEG or BMP)");
}

// ---- screenshots ----

namespace {

// The negated test also turns NaN into 1. maxSize can only lower the scale, and zero or less means
// no limit: 2000x1000 at 0.5 with maxSize 500 would have a long side of 1000, so the result is
// 500/2000 = 0.25.
double effectiveScale(int w, int h, int maxSize, double scale) {
  if (!(scale > 0 && scale <= 1)) scale = 1;
  int longest = std::max(w, h);
  if (maxSize > 0 && maxSize < scale * longest) scale = static_cast<double>(maxSize) / longest;
  return scale;
}

// Rounds to the nearest pixel but never down to zero: 1000x3 at 0.1 becomes 100x1.
std::pair<int, int> scaledBy(int w, int h, double scale) {
  if (scale >= 1) return {w, h};
  return {std::max(1, static_cast<int>(std::floor(w * scale + 0.5))),
          std::max(1, static_cast<int>(std::floor(h * scale + 0.5)))};
}

}  // namespace

// Goes through the same two helpers as Encode, so it gives the size Encode would produce without
// touching pixels.
std::pair<int, int> ScaledSize(int w, int h, int maxSize, double scale) {
  return scaledBy(w, h, effectiveScale(w, h, maxSize, scale));
}

base::Result<Encoded> Encode(const Image& img, std::string_view format, int quality, int maxSize,
                             double scale) {
  bool png = format.empty() || format == "png";
  bool jpeg = format == "jpeg" || format == "jpg";
  if (!png && !jpeg) return base::Error("format must be png or jpeg");
  if (!validSize(img)) return base::Error("no picture to encode");

  scale = effectiveScale(img.width, img.height, maxSize, scale);

  Image scaled;
  // Points at the original unless scaling is needed, which avoids a copy; scaled is declared
  // outside the branch so that it outlives the pointer's use.
  const Image* pic = &img;
  if (scale < 1) {
    auto [w, h] = scaledBy(img.width, img.height, scale);
    scaled = resizeCatmullRom(img, w, h);
    pic = &scaled;
  }

  Encoded out;
  out.x1 = pic->width;
  out.y1 = pic->height;
  if (png) {
    out.format = "png";
    TRY(out.bytes, encodePng(*pic));
  } else {
    out.format = "jpeg";
    // A quality outside 1 to 100 gets the default here, whereas encodeJpeg on its own would clamp
    // it: 150 does not become 100.
    TRY(out.bytes,
        encodeJpeg(*pic, quality >= 1 && quality <= 100 ? quality : kDefaultJpegQuality));
  }
  return out;
}

// Held by the pool and referred to weakly by each picture's deleter, so buffers can come back from
// other threads under mu.
struct ImagePool::Spare {
  std::mutex mu;
  size_t keep;
  std::vector<std::vector<uint8_t>> buffers;  // guarded by mu
};

ImagePool::ImagePool(size_t keep) : spare_(std::make_shared<Spare>()) {
  spare_->keep = keep;
}

// Reuses a spare buffer only if its size matches exactly. A reused buffer still has the old
// picture's pixels, so the caller must overwrite all of them.
std::shared_ptr<Image> ImagePool::get(int w, int h) {
  size_t n = static_cast<size_t>(w) * h * 4;
  std::vector<uint8_t> buf;
  {
    std::lock_guard lk(spare_->mu);
    auto& b = spare_->buffers;
    auto same = std::find_if(b.begin(), b.end(), [&](const auto& v) { return v.size() == n; });
    if (same != b.end()) {
      buf = std::move(*same);
      b.erase(same);
    }
  }
  buf.resize(n);
  auto* img = new Image();
  img->width = w;
  img->height = h;
  img->pix = std::move(buf);
  // Weak, so a picture may outlive the pool; its buffer is then simply freed with it.
  std::weak_ptr<Spare> home = spare_;
  return std::shared_ptr<Image>(img, [home](Image* done) {
    if (auto s = home.lock()) {
      std::lock_guard lk(s->mu);
      // Buffers beyond keep are freed with their picture: with keep 1, the second of two returned
      // in a row is not stored.
      if (s->buffers.size() < s->keep) s->buffers.push_back(std::move(done->pix));
    }
    delete done;
  });
}

}  // namespace tapline::video
