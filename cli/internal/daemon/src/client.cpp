#include "tapline/daemon/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

#ifndef TAPLINE_SUPPORT_MAIL
#define TAPLINE_SUPPORT_MAIL "support@tapline.example"
#endif

namespace tapline::daemon {

using base::Error;
using base::Result;
using base::Status;

std::string Client::socketPath() const { return base::joinPath(Dir, kSocketName); }
std::string Client::logPath() const { return base::joinPath(Dir, kLogName); }

// Only a socket of our own is dialled: another user's socket in the home would
// receive our requests.
Result<base::UniqueFd> Client::dialOwn(int* err) const {
  std::string path = socketPath();
  TRY_STATUS(base::checkOwnedByUs(path, "daemon socket",
                                  "remove it, or use an agent home of your own"));
  return base::dialUnix(path, kDialTimeout, err);
}

Result<base::UniqueFd> Client::dial() const { return dialOwn(nullptr); }

void rotateLog(const std::string& path, long limit, int keep) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size < limit) return;
  std::string stem = base::endsWith(path, ".log") ? path.substr(0, path.size() - 4) : path;
  auto numbered = [&](int n) { return stem + "." + std::to_string(n) + ".log"; };
  ::unlink(numbered(keep).c_str());
  for (int n = keep - 1; n >= 1; n--) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  ::rename(path.c_str(), numbered(1).c_str());
}

namespace {

// What a starting daemon wrote to its report pipe. done: the daemon closed the
// pipe (it listens, or it has gone).
struct StartReport {
  std::string text;
  bool done = false;
};

void readReport(int fd, StartReport& r) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) r.done = true;
    return;  // EAGAIN: nothing more yet
  }
}

}  // namespace

Status Client::spawn() const {
  TRY(std::string exe, base::proc::executablePath());
  std::string log = logPath();
  rotateLog(log, kLogLimit, kLogKeep);
  base::UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!out.valid()) return Error("start daemon: open " + log + ": " + base::errnoText(errno));
  // The daemon's log may be the one thing it cannot write (a full disk): why it
  // could not start also comes back through a pipe of its own.
  int fds[2];
  if (::pipe(fds) != 0) return Error("start daemon: pipe: " + base::errnoText(errno));
  base::UniqueFd reportIn(fds[0]), reportOut(fds[1]);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(reportIn.get(), F_SETFL, O_NONBLOCK);
  auto pid = base::proc::spawnDetached(exe, {"daemon"}, out.get(), reportOut.get(),
                                       {std::string(kReportFdEnv) + "=3"});
  if (!pid.ok()) return pid.error().wrap("start daemon");
  reportOut.reset();
  StartReport report;
  for (int i = 0; i < kStartPolls; i++) {
    std::this_thread::sleep_for(kStartPollEvery);
    if (dial().ok()) return base::Ok();
    if (!report.done) readReport(reportIn.get(), report);
    if (report.done && !base::trimSpace(report.text).empty()) break;
  }
  std::string why = base::trimSpace(report.text);
  return Error("daemon did not start" + (why.empty() ? "" : ": " + why) + "; see " + log +
               " (tapline logs --save makes a file to send to " + TAPLINE_SUPPORT_MAIL + ")");
}

static std::string runningVersion(const std::string& reply) {
  auto r = Response::Decode(reply);
  if (!r.ok() || !r->data || !r->data->is_object()) return "";
  auto it = r->data->find("version");
  if (it == r->data->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Nobody listens on the socket (as opposed to a daemon too busy to answer in time).
static bool nobodyListens(int err) {
  return err == ENOENT || err == ECONNREFUSED;
}

Status Client::ensure() const {
  int err = 0;
  auto first = dialOwn(&err);
  if (!first.ok()) {
    // A daemon whose queue stayed full is busy, not absent: a second one
    // would only find the socket taken.
    if (nobodyListens(err)) return spawn();
    return first.error();
  }
  first->reset();
  Request version{.cmd = "version"};
  auto reply = roundTrip(version);
  if (!reply.ok()) {
    // No answer is not an answer of another version: a busy daemon is left
    // alone. Only one that has gone away meanwhile is started anew.
    if (!dialOwn(&err).ok() && nobodyListens(err))
      return spawn();
    return reply.error();
  }
  if (runningVersion(*reply) == Version) return base::Ok();
  // Every daemon answers "version"; one that refuses it is turning clients
  // away (busy, out of descriptors) and says why.
  if (auto r = Response::Decode(*reply); r.ok() && r->status == "error" && !r->error.empty())
    return Error(r->error);
  (void)roundTrip(Request{.cmd = "stop"});
  std::this_thread::sleep_for(kReplacePause);
  return spawn();
}

Result<std::string> Client::roundTrip(const Request& req, const base::Context& ctx,
                                      const ProgressFn& onProgress) const {
  if (auto err = ctx.err()) return *err;
  // Ready before connecting: the daemon gives a connection only a short time
  // to send its request, and a large one takes a while to encode.
  std::string line = req.Encode() + "\n";
  TRY(base::UniqueFd fd, dial());
  // Hanging up is how a client cancels: the daemon watches for it. Shutting the
  // socket down also wakes the read below. The callback may still run after this
  // function has returned (it runs outside the context's lock), so it holds a
  // descriptor of its own for the socket, never one that may be closed and reused.
  auto sock = std::make_shared<base::UniqueFd>(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto hangUp = ctx.onDone([sock] {
    if (sock->valid()) ::shutdown(sock->get(), SHUT_RDWR);
  });
  (void)base::writeAll(fd.get(), line);
  // A daemon that turns a client away may answer and close before reading the
  // request: its reply still counts.
  auto reply = base::readLine(fd.get(), SIZE_MAX);
  // Progress lines come only when asked for, and only before the reply.
  while (req.progress && reply.ok() && !ctx.err()) {
    auto p = Progress::Decode(*reply);
    if (!p) break;
    if (onProgress) onProgress(*p);
    reply = base::readLine(fd.get(), SIZE_MAX);
  }
  if (auto err = ctx.err()) return *err;
  if (reply.ok() && !reply->empty()) return *reply;
  // Nothing came back. However the socket reports it (end of file, a reset
  // because the daemon died with the request unread, a broken pipe), the daemon
  // has closed the connection.
  return Error("daemon closed the connection (see " + logPath() + ")");
}

Result<std::string> Client::Call(const Request& req) const {
  return Call(req, base::Context::background());
}

Result<std::string> Client::Call(const Request& req, const base::Context& ctx) const {
  TRY_STATUS(ensure());
  return roundTrip(req, ctx);
}

Result<std::string> Client::Call(Request req, const base::Context& ctx,
                                 const ProgressFn& onProgress) const {
  req.progress = true;
  TRY_STATUS(ensure());
  return roundTrip(req, ctx, onProgress);
}

Result<StreamResult> Client::Stream(int outFd, const Request& req) const {
  TRY_STATUS(ensure());
  std::string line = req.Encode() + "\n";
  TRY(base::UniqueFd fd, dial());
  (void)base::writeAll(fd.get(), line);
  auto header = base::readLine(fd.get(), SIZE_MAX);
  if (!header.ok() || header->empty())
    return Error("daemon closed the connection (see " + logPath() + ")");
  StreamResult res{*header, base::Ok()};
  auto r = Response::Decode(*header);
  if (r.ok() && r->status == "ok") res.copy = base::copyAll(fd.get(), outFd);
  return res;
}

bool Client::StopRunning() const {
  if (!dial().ok()) return false;
  return roundTrip(Request{.cmd = "stop"}).ok();
}

}  // namespace tapline::daemon
