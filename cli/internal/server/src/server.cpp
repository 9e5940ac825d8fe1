#include "tapline/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/strings.h"
#include "tapline/daemon/client.h"
#include "tapline/daemon/log.h"

namespace tapline::server {

using daemon::kSocketName;
using daemon::logLine;
using daemon::ObjectEnd;

using base::Error;
using base::Json;
using base::Result;
using base::Status;


Result<base::UniqueFd> Listen(const std::string& dir) {
  std::string path = base::joinPath(dir, kSocketName);
  int err = 0;
  if (base::dialUnix(path, std::chrono::seconds(1), &err).ok())
    return Error(kAlreadyRunning, base::ErrorKind::kAlreadyRunning);
  // Only a socket nobody listens on is stale. One that did not answer in time
  // belongs to a daemon too busy to accept: never delete it from under it.
  if (err != ENOENT && err != ECONNREFUSED) return Error(kAlreadyRunning, base::ErrorKind::kAlreadyRunning);
  ::unlink(path.c_str());
  return base::listenUnix(path);
}

Server::~Server() { clients_.join(); }

void Server::touch(int delta) {
  std::lock_guard lk(mu_);
  last_ = base::Clock::now();
  active_ += delta;
}

void Server::Stop() {
  {
    std::lock_guard lk(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    // Wakes the accept loop; the listener itself is closed by Serve, which
    // clears listenFd_ under this lock first.
    if (listenFd_ >= 0) base::wakeAccept(listenFd_);
  }
  stopCv_.notify_all();
}

bool Server::stopping() {
  std::lock_guard lk(stopMu_);
  return stopped_;
}

// A client the daemon cannot serve gets a reply saying why instead of a
// silently closed connection.
static void turnAway(int fd, const std::string& why) {
  (void)base::writeAll(fd, Response::Fail(why).Encode() + "\n");
  ::shutdown(fd, SHUT_WR);
  // Take what the client already sent: closing over unread bytes would reset
  // the connection, and the client might lose the reply.
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// Starts the connection's thread; on failure the client is told and false is returned.
bool Server::startHandler(base::UniqueFd& c) {
  {
    std::lock_guard lk(threadsMu_);
    if (threads_ >= MaxClients) {
      turnAway(c.get(), "daemon busy: " + std::to_string(MaxClients) +
                            " clients connected at once; try again");
      return false;
    }
    threads_++;
  }
  auto started = clients_.start([this, fd = c.get()] {
    handle(base::UniqueFd(fd));
    std::lock_guard lk(threadsMu_);
    threads_--;
  });
  if (started.ok()) {
    (void)c.release();  // the thread owns it now
    return true;
  }
  {
    std::lock_guard lk(threadsMu_);
    threads_--;
  }
  logLine("cannot start a client thread: " + started.error().message());
  turnAway(c.get(), "daemon out of threads; try again");
  return false;
}

// Accept failed for want of a resource. Keeps serving: logs once per episode,
// turns away the client at the head of the queue (a descriptor was kept in
// reserve for this) so that it is not left hanging, and pauses briefly.
void Server::acceptFailed(int err, bool& reported) {
  if (!reported)
    logLine("accept: " + base::errnoText(err) + "; turning clients away until it clears");
  reported = true;
  if (err == EMFILE || err == ENFILE) {
    int lfd;
    {
      std::lock_guard lk(stopMu_);
      lfd = listenFd_;
    }
    reserveFd_.reset();
    // The queue may be empty: this waits for the next client, by which time
    // descriptors may have been freed. Getting the reserve back tells which.
    base::UniqueFd c(base::acceptCloexec(lfd));
    reserveFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (c.valid() && !stopping()) {
      if (reserveFd_.valid()) {
        logLine("accept: serving clients again");
        reported = false;
        (void)startHandler(c);
        return;
      }
      turnAway(c.get(), "daemon out of file descriptors (" + base::errnoText(err) + "); try again");
    }
    c.reset();
    // The client turned away freed its descriptor: try for the reserve again.
    if (!reserveFd_.valid()) reserveFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  std::unique_lock lk(stopMu_);
  stopCv_.wait_for(lk, kAcceptBackoff, [&] { return stopped_; });
}

Status Server::Serve(base::UniqueFd listener) {
  {
    std::lock_guard lk(mu_);
    last_ = base::Clock::now();
  }
  if (ScanTime.count() == 0) ScanTime = board::kDefaultScanTime;
  const char* dbg = std::getenv("TAPLINE_DEBUG");
  debug_ = dbg && std::string(dbg) == "1";
  reserveFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  {
    // A Stop that came before Serve still ends it.
    std::lock_guard lk(stopMu_);
    listenFd_ = listener.get();
    if (stopped_) base::wakeAccept(listenFd_);
  }

  std::thread idler;
  if (Idle.count() > 0) idler = std::thread([this] { idle(); });

  Status result;
  bool reported = false;  // an accept failure was logged and has not cleared yet
  for (;;) {
    base::UniqueFd c(base::acceptCloexec(listener.get()));
    int err = errno;
    if (stopping()) break;  // also the portable wake-up's own connection
    if (c.valid()) {
      if (reported) logLine("accept: serving clients again");
      reported = false;
      (void)startHandler(c);
      continue;
    }
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      acceptFailed(err, reported);
      continue;
    }
    result = Error("accept: " + base::errnoText(err));
    break;
  }
  {
    std::lock_guard lk(stopMu_);
    listenFd_ = -1;
  }
  Stop();  // ends the idle task
  boards_.closeAll();
  if (idler.joinable()) idler.join();
  return result;
}

void Server::idle() {
  std::unique_lock lk(stopMu_);
  for (;;) {
    auto every = IdleCheck.count() > 0 ? IdleCheck : base::Duration(kIdleCheckEvery);
    if (stopCv_.wait_for(lk, every, [&] { return stopped_; })) return;
    bool expired;
    {
      std::lock_guard g(mu_);
      expired = active_ == 0 && base::Clock::now() - last_ > Idle;
    }
    if (expired) break;
  }
  lk.unlock();
  logLine("idle for " + base::formatDuration(Idle) + ", exiting");
  Stop();
}

namespace {

enum class Read { Request, Malformed, TooLarge, Silent };

// Waits until fd has bytes (or has ended) or the deadline passes; false then.
bool readableBy(int fd, base::Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the recv that follows reports it
  }
}

// Reads one JSON object from the connection before the deadline. rest: what
// followed it; for a request too large, "\n" when its line has ended already.
Read readRequest(int fd, base::Clock::time_point deadline, Request& req, std::string& rest) {
  std::string buf;
  char chunk[4096];
  ObjectEnd end;
  for (;;) {
    auto len = end.scan(buf);
    if (!len.ok()) return Read::Malformed;
    if (*len > 0) {
      auto decoded = Request::Decode(std::string_view(buf).substr(0, *len));
      if (!decoded.ok()) return Read::Malformed;
      req = std::move(*decoded);
      rest = buf.substr(*len);
      return Read::Request;
    }
    if (buf.size() > kMaxRequest) {
      rest = buf.find('\n') == std::string::npos ? "" : "\n";
      return Read::TooLarge;
    }
    if (!readableBy(fd, deadline)) return Read::Silent;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Read::Malformed;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Takes the rest of a request line nobody will read (up to its newline, the end
// of the connection or the deadline), so that the client is still writing to a
// reader when the answer comes instead of to a closed socket.
void discardLine(int fd, base::Clock::time_point deadline) {
  char chunk[4096];
  while (readableBy(fd, deadline)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0 || std::memchr(chunk, '\n', static_cast<size_t>(n))) return;
  }
}

}  // namespace

void Server::handle(base::UniqueFd c) {
  // The connection counts as activity only once it has asked for something: a
  // client that never does must neither keep the daemon alive nor hold a place.
  Request parsed;
  std::string rest;
  auto deadline = base::Clock::now() + (RequestLimit.count() > 0 ? RequestLimit : kRequestLimit);
  switch (readRequest(c.get(), deadline, parsed, rest)) {
    case Read::Request: break;
    case Read::TooLarge:
      if (rest.empty()) discardLine(c.get(), deadline);
      turnAway(c.get(), kRequestTooLarge);
      return;
    case Read::Malformed:
    case Read::Silent: return;
  }
  touch(+1);
  const Request* req = &parsed;

  // A client that hangs up cancels its request.
  base::Context ctx = base::Context::background().withCancel();
  int fd = c.get();
  std::thread drain;
  try {
    drain = std::thread([fd, ctx] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      ctx.cancel();
    });
  } catch (const std::system_error& e) {
    logLine(std::string("cannot start a client thread: ") + e.what());
    turnAway(fd, "daemon out of threads; try again");
    touch(-1);
    return;
  }

  if (const verbs::Verb* v = verbs::Find(req->cmd); v && v->stream) {
    stream(ctx, fd, *v, *req);
  } else {
    auto started = base::Clock::now();
    // Progress lines go out on this thread, before the reply: never interleaved with it.
    verbs::ProgressHook progress;
    if (req->progress)
      progress = [fd](const daemon::Progress& p) { (void)base::writeAll(fd, p.Encode() + "\n"); };
    Response resp = Do(ctx, *req, progress);
    if (debug_) {
      auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - started);
      logLine("debug: " + req->cmd + " device=" + base::quote(req->device) + " -> " + resp.status +
              " " + resp.error + " (" + base::formatDuration(took) + ")");
    }
    std::string line = resp.Encode();
    line += '\n';  // appended in place: a screenshot's line is megabytes
    (void)base::writeAll(fd, line);
    if (req->cmd == "stop") Stop();
  }
  ctx.cancel();

  ::shutdown(fd, SHUT_RDWR);  // wakes the drain thread
  drain.join();
  touch(-1);
}

Response Server::Do(const base::Context& ctx, const Request& req) {
  return Do(ctx, req, {});
}

Response Server::Do(const base::Context& ctx, const Request& req,
                    const verbs::ProgressHook& progress) {
  // Requests run side by side: each gets its own copy with its own progress.
  verbs::Env env = env_;
  env.progress = progress;
  const verbs::Verb* v = verbs::Find(req.cmd);
  if (v && v->serve) return v->serve(ctx, env, req);
  // A malformed request fails before a board is even opened.
  if (v && v->check)
    if (auto st = v->check(req); !st.ok()) return Response::Fail(st.error().message());

  auto c = boards_.conn(ctx, req.device);
  if (!c.ok()) return Response::Fail(c.error().message());
  if (v && v->onBoard) return v->onBoard(ctx, env, **c, req);
  return Response::Fail("unknown command " + base::quote(req.cmd));
}

void Server::stream(const base::Context& ctx, int fd, const verbs::Verb& verb, const Request& req) {
  verbs::StreamWriter out = [fd](std::string_view bytes) { return base::writeAll(fd, bytes); };
  auto c = boards_.conn(ctx, req.device);
  if (!c.ok()) {
    (void)out(Response::Fail(c.error().message()).Encode() + "\n");
    return;
  }
  verb.stream(ctx, env_, **c, req, out);
}

}  // namespace tapline::server
