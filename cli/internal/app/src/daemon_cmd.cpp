#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/net.h"
#include "base/platform.h"
#include "base/strings.h"
#include "command_flags.h"
#include "tapline/app/app.h"
#include "tapline/carrier/transport.h"
#include "tapline/config/config.h"
#include "tapline/daemon/client.h"
#include "tapline/daemon/log.h"
#include "tapline/server/server.h"

namespace tapline::app {

namespace {

// The pipe on which the client that started this daemon waits to hear why it
// could not start (its log may be unwritable); -1 when there is none.
int takeStartReport() {
  const char* v = std::getenv(daemon::kReportFdEnv);
  int fd = -1;
  if (v && *v) {
    auto n = base::parseInt(v);
    if (n && *n > 2 && *n < 1024 && ::fcntl(static_cast<int>(*n), F_GETFD) >= 0)
      fd = static_cast<int>(*n);
  }
  ::unsetenv(daemon::kReportFdEnv);  // not for the programs this daemon starts
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

void daemonFlags(base::FlagSet& fs) {
  fs.addDuration("idle-timeout", server::kDefaultIdle,
                 "exit after this long without requests (0: never)");
}

// `daemon` runs the server in this process (normally started detached by the
// client, with its output going to daemon.log); `daemon stop` asks it to stop.
int App::runDaemon(const std::vector<std::string>& args) {
  auto fs = newFS();
  daemonFlags(fs);
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  if (pos->size() == 1 && (*pos)[0] == "stop") return call(daemon::Request{.cmd = "stop"});
  if (!pos->empty()) return fail("not supported on Tapline");

  base::UniqueFd report(takeStartReport());
  auto cannotStart = [&](const std::string& why) {
    if (report.valid()) (void)base::writeAll(report.get(), why + "\n");
    return fail(why);
  };
  auto cfg = config::Config::LoadFrom(home);
  if (!cfg.ok()) return cannotStart(cfg.error().message());
  auto listener = server::Listen(home);
  if (!listener.ok()) {
    daemon::logLine(listener.error().message());
    // Another daemon answers: the client keeps polling and reaches that one.
    if (listener.error().is(base::ErrorKind::kAlreadyRunning))
      return fail(listener.error().message());
    return cannotStart(listener.error().message());
  }
  report.reset();  // listening: the client takes it from here
  std::string sock = base::joinPath(home, daemon::kSocketName);
  daemon::logLine("tapline " + BuildVersion() + " daemon on " + sock);
  // Terminals often start programs with a low soft limit (256 on macOS); every
  // client and board link holds descriptors, so take what the hard limit allows.
  if (auto lim = base::raiseOpenFileLimit(); !lim.ok())
    daemon::logLine("open file limit: " + lim.error().message());
  // Video frames are megabytes each; between streams they should not stay resident.
  base::keepIdleMemorySmall();

  // Lives until the process exits: connection threads may still hold it. Kept
  // reachable from a static so leak checkers do not count it.
  static server::Server* server = nullptr;
  server = new server::Server();
  server->Transport = carrier::Default();
  server->Config = *cfg;
  server->Dir = home;
  server->Version = BuildVersion();
  server->Idle = std::chrono::duration_cast<base::Duration>(fs.duration("idle-timeout"));
  auto st = server->Serve(std::move(*listener));
  if (!st.ok()) {
    daemon::logLine(st.error().message());
    return 1;
  }
  ::unlink(sock.c_str());
  return 0;
}

}  // namespace tapline::app
