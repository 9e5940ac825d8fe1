/*
 * Writes timestamped lines to standard error, one at a time, so that threads do not interleave.
 */
#include "tapline/daemon/log.h"

#include <mutex>

#include "base/net.h"
#include "base/strings.h"

namespace tapline::daemon {

void logLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  (void)base::writeAll(2, base::logTimestamp() + " " + line + "\n");
}

}  // namespace tapline::daemon
