#pragma once
#include <string>

namespace tapline::daemon {

// One line on standard error (the daemon's log), prefixed with local date and time.
void logLine(const std::string& line);

}  // namespace tapline::daemon
