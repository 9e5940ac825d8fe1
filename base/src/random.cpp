/*
 * Fills a buffer by calling a source until every byte is there, because one call may give fewer
 * than asked: 600 bytes from a source limited to 256 arrive as 256, 256 and 88. After an error the
 * buffer may be partly filled.
 */
#include "base/random.h"

#include <cerrno>

#include "base/files.h"
#include "base/platform.h"

namespace base {

Status fillRandom(void* out, size_t n, RandomSource source) {
  auto* p = static_cast<unsigned char*>(out);
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = source(p + filled, n - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return Error("the system's secure random source failed: " + errnoText(errno));
    }
    // A source that gives nothing would never finish.
    if (got == 0) return Error("the system's secure random source gave no bytes");
    filled += static_cast<size_t>(got);
  }
  return Ok();
}

Status secureRandom(void* out, size_t n) {
  return fillRandom(out, n, readSystemRandom);
}

}  // namespace base
