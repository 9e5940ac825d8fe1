#include <unistd.h>

#include "base/files.h"
#include "base/platform.h"
#include "ble/transport.h"
#include "tapline/app/app.h"
#include "tapline/config/config.h"
#include "tapline/daemon/log.h"
#include "tapline/daemon/server.h"

namespace tapline::app {

// `daemon` runs the server in this process (normally started detached by the
// client, with its output going to daemon.log); `daemon stop` asks it to stop.
int App::runDaemon(const std::vector<std::string>& args) {
  auto fs = newFS();
  fs.addDuration("idle-timeout", daemon::kDefaultIdle,
                 "exit after this long without requests (0: never)");
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  if (pos->size() == 1 && (*pos)[0] == "stop") return call(daemon::Request{.cmd = "stop"});
  if (!pos->empty()) return fail("not supported on Tapline");

  auto cfg = config::Config::LoadFrom(home);
  if (!cfg.ok()) return fail(cfg.error().message());
  auto listener = daemon::Listen(home);
  if (!listener.ok()) {
    daemon::logLine(listener.error().message());
    return fail(listener.error().message());
  }
  std::string sock = base::joinPath(home, daemon::kSocketName);
  daemon::logLine("tapline " + BuildVersion() + " daemon on " + sock);
  // Terminals often start programs with a low soft limit (256 on macOS); every
  // client and board link holds descriptors, so take what the hard limit allows.
  if (auto lim = base::raiseOpenFileLimit(); !lim.ok())
    daemon::logLine("open file limit: " + lim.error().message());

  // Lives until the process exits: connection threads may still hold it. Kept
  // reachable from a static so leak checkers do not count it.
  static daemon::Server* server = nullptr;
  server = new daemon::Server();
  server->Transport = ble::Default();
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
