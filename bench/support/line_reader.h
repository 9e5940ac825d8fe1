#pragma once
// Lines from a pipe, read in large blocks: an MCP screenshot reply is hundreds of
// kilobytes on one line, and a byte at a time would time the reader, not the server.

#include <unistd.h>

#include <string>

namespace bench {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its newline; empty once the pipe has ended.
  std::string next() {
    char buf[1 << 16];
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;  // bytes read past the last line
};

}  // namespace bench
