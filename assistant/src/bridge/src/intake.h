#pragma once
// Takes connections off the listening socket and reads each request's head on one
// thread of its own, many connections at once. Only a complete head whose credentials
// get in is handed on (to a worker); a client that is slow to send its head, or never
// finishes it, costs a file descriptor until its deadline and never a worker, and a
// refused request is answered here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "access.h"
#include "base/result.h"

namespace rudix::bridge {

// A request head as the intake reads it: enough to decide who gets in and where the
// request goes; the HTTP library parses it again in full.
struct Head {
  Credentials credentials;  // method and path included
};

// Parses the head `text` (request line and header lines, each ending in CRLF, without
// the empty line). Nothing when it is not a well-formed HTTP/1.x head.
std::optional<Head> parse_head(std::string_view text);

// A connection whose head got in: the socket (non-blocking), every byte read from it so
// far (the head, maybe more), and what it may reach.
struct Admitted {
  int fd = -1;
  std::string received;
  std::string method;
  std::string path;
  Verdict verdict;
};

struct IntakeOptions {
  // The whole head must have arrived this long after the connection was accepted.
  std::chrono::milliseconds header_deadline{3000};
  // Connections still sending their heads; beyond this the oldest is dropped.
  std::size_t max_pending = 256;
};

class Intake {
 public:
  using Deliver = std::function<void(Admitted)>;

  // Serves `listen_fd` (which stays the caller's) until stop() or destruction.
  static base::Result<std::unique_ptr<Intake>> start(int listen_fd, IntakeOptions options,
                                                     Gatekeeper& gate, Deliver deliver);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  void stop();

  struct Loop;

 private:
  explicit Intake(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace rudix::bridge
