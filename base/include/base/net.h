#pragma once
// Descriptors and Unix-domain stream sockets.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace base {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Connects to a Unix-domain stream socket, giving up after timeout. A listener
// whose queue is full is retried until then. On failure *err (when given) holds
// the errno: ENOENT or ECONNREFUSED when nobody listens, ETIMEDOUT when the
// listener never made room.
Result<UniqueFd> dialUnix(const std::string& path, Duration timeout, int* err = nullptr);
// Binds and listens on path (which must not exist).
Result<UniqueFd> listenUnix(const std::string& path);

// Writes everything (no SIGPIPE).
Status writeAll(int fd, std::string_view data);
// Reads up to and including the first newline, at most max bytes; the bytes read
// (possibly without newline when the peer closed first).
Result<std::string> readLine(int fd, size_t max);
// Copies everything from in to out until in ends.
Status copyAll(int in, int out);

}  // namespace base
