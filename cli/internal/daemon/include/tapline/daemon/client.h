#pragma once
// The daemon client: finds a daemon of this build on daemon.sock in the agent
// home, replaces one of another version, and starts one when none answers.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "tapline/daemon/protocol.h"

namespace tapline::daemon {

inline constexpr const char* kSocketName = "daemon.sock";
inline constexpr const char* kLogName = "daemon.log";
inline constexpr auto kDialTimeout = std::chrono::seconds(2);
inline constexpr int kStartPolls = 50;
inline constexpr auto kStartPollEvery = std::chrono::milliseconds(100);
inline constexpr auto kReplacePause = std::chrono::milliseconds(300);
inline constexpr long kLogLimit = 1 << 20;  // bytes before daemon.log is rotated
inline constexpr int kLogKeep = 3;          // old logs kept
// Names the descriptor on which a daemon started by a client says why it could
// not start; it closes it once it listens.
inline constexpr const char* kReportFdEnv = "TAPLINE_DAEMON_REPORT_FD";

struct StreamResult {
  std::string header;  // the first reply line, newline included
  base::Status copy;   // how copying the stream ended
};

// Told of each progress line of a request that asked for them.
using ProgressFn = std::function<void(const Progress&)>;

class Client {
 public:
  std::string Dir;
  std::string Version;

  // ensure, then one exchange. The reply line as received, newline included.
  base::Result<std::string> Call(const Request& req) const;
  // Call that ctx can end: the connection is then closed, which cancels the
  // request in the daemon (it stops between board commands), and ctx's error is
  // returned.
  base::Result<std::string> Call(const Request& req, const base::Context& ctx) const;
  // Call whose request asks for progress: each progress line that comes before
  // the reply goes to onProgress, on this thread.
  base::Result<std::string> Call(Request req, const base::Context& ctx,
                                 const ProgressFn& onProgress) const;
  // ensure, send, read the header; with status "ok" copy the rest to outFd.
  base::Result<StreamResult> Stream(int outFd, const Request& req) const;
  // Asks a running daemon to stop; false when none answered.
  bool StopRunning() const;

  // Dials the socket, refusing one that belongs to another user.
  base::Result<base::UniqueFd> dial() const;
  base::Result<base::UniqueFd> dialOwn(int* err) const;
  base::Status ensure() const;
  base::Status spawn() const;
  base::Result<std::string> roundTrip(const Request& req,
                                      const base::Context& ctx = base::Context::background(),
                                      const ProgressFn& onProgress = {}) const;

  std::string socketPath() const;
  std::string logPath() const;
};

// Moves path to base.1.log (and older ones up to base.keep.log) once it reaches limit bytes.
void rotateLog(const std::string& path, long limit, int keep);

}  // namespace tapline::daemon
