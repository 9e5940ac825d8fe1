#pragma once
// Random bytes for identifiers, straight from the kernel: nothing to load or seed,
// so a command that only needs a fresh id starts as fast as any other.

#include <sys/types.h>

#include <cstddef>

#include "base/result.h"

namespace base {

// Fills out with n bytes from the system's secure random source, or says why not.
Status secureRandom(void* out, size_t n);

// One read from a random source: how many bytes it gave (possibly fewer than n),
// or -1 with errno, as getrandom(2) reports.
using RandomSource = ssize_t (*)(void* out, size_t n);
// secureRandom over source: asks again after an interrupted or short read and
// fails on any other error.
Status fillRandom(void* out, size_t n, RandomSource source);

}  // namespace base
