/*
 * Runs the board simulator as a child process and offers it as a transport. Connect() starts the
 * child and ties a SimCarrier to a chanLink: writes go length-prefixed to the child's input, and a
 * reader thread passes frames from its output to the link. Closing the link ends the child and
 * then the thread.
 */
#include "tapline/carrier/sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "tapline/carrier/stream.h"

namespace tapline::carrier {

namespace {

// Reads from the simulator's output (4 KiB at a time) and writes its input.
class SimCarrier {
 public:
  explicit SimCarrier(std::unique_ptr<base::proc::Child> child) : child_(std::move(child)) {}

  // The thread keeps a bare pointer, so the link must outlive readLoop().
  void start(chanLink* link) {
    reader_ = std::thread([this, link] { readLoop(link); });
  }

  base::Status writeFrame(std::string_view frame) {
    TRY(Bytes wire, encodeFrame(frame));
    // Held for the whole frame, since write() may take only part of it and another writer's bytes
    // would otherwise land in the middle.
    std::lock_guard lk(wmu_);
    int fd = child_->stdinFd();
    if (fd < 0) return proto::SessionLost();
    std::string_view rest = wire;
    while (!rest.empty()) {
      ssize_t put = ::write(fd, rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return base::Error("write to the simulator: " + base::errnoText(errno));
      rest.remove_prefix(static_cast<size_t>(put));
    }
    return base::Ok();
  }

  void close() {
    {
      std::lock_guard lk(wmu_);
      child_->closeStdin();
    }
    // Killing the child before joining matters: its output then ends, which gets the reader out of
    // a blocked read().
    child_->kill();
    child_->wait();
    // A thread can't join itself, so the join is skipped when close() runs on the reader thread.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

 private:
  void readLoop(chanLink* link) {
    FrameReader r;
    char buf[4096];
    for (;;) {
      // Empties the buffer before reading again, as one read can bring several frames.
      while (auto frame = r.next()) {
        if (frame->empty()) return link->drop();  // the simulator hung up
        // Doesn't wait for room: a frame that finds the channel full is lost.
        link->deliver(std::move(*frame));
      }
      ssize_t got = ::read(child_->stdoutFd(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return link->drop();
      r.feed(std::string_view(buf, static_cast<size_t>(got)));
    }
  }

  std::unique_ptr<base::proc::Child> child_;
  std::mutex wmu_;  // serialises writes and closing the simulator's input
  std::thread reader_;
};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string cacheDir() {
#ifdef __APPLE__
  auto home = envOr("HOME");
  return home.empty() ? "" : home + "/Library/Caches";
#else
  auto xdg = envOr("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules ask.
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  auto home = envOr("HOME");
  return home.empty() ? "" : home + "/.cache";
#endif
}

}  // namespace

base::Result<std::string> defaultSimNvs() {
  auto dir = cacheDir();
  if (dir.empty()) return base::Error("no user cache folder: HOME is not set");
  TRY_STATUS(base::makeDirs(dir, 0700));
  return base::joinPath(dir, "tapline-sim-nvs");
}

// Checks only that the program file exists, then reports one fixed board.
base::Result<std::vector<Found>> Sim::Scan(const base::Context&, std::chrono::milliseconds) {
  struct stat st;
  if (::stat(Bin.c_str(), &st) != 0) {
    return base::Error("stat " + Bin + ": " + base::errnoText(errno));
  }
  return std::vector<Found>{Found{"Tapline 6AD5", "sim", 0, false, "sim"}};
}

base::Result<std::shared_ptr<proto::Link>> Sim::Connect(const base::Context&, const Found&) {
  // A simulator that exits while we write must not kill the daemon with SIGPIPE.
  static std::once_flag ignorePipe;
  // The signal setting holds for the whole process, so once is enough; a write to a dead child
  // then fails with EPIPE.
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  // With Bin at /opt/sim/board and no Screen set, this is /opt/sim/screen.h264.
  std::string screen = Screen.empty() ? base::joinPath(base::dirName(Bin), "screen.h264") : Screen;
  base::proc::Options opts;
  if (envOr("CLI_SIM_NVS").empty()) {
    TRY(opts.extraEnv["CLI_SIM_NVS"], defaultSimNvs());
  }
  int logFd = -1;
  if (!Log.empty()) {
    logFd = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) return base::Error("open " + Log + ": " + base::errnoText(errno));
    opts.stderrFd = logFd;
  }
  auto child = base::proc::Child::start(Bin, {screen}, opts);
  // The parent's copy is closed whether or not the start succeeded.
  if (logFd >= 0) ::close(logFd);
  if (!child.ok()) return child.error().wrap("start the simulator");
  auto carrier = std::make_shared<SimCarrier>(std::move(*child));
  // Both callbacks share ownership of the carrier, keeping it alive as long as the link holds
  // them.
  auto link =
      std::make_shared<chanLink>([carrier](std::string_view f) { return carrier->writeFrame(f); },
                                 [carrier] { carrier->close(); });
  carrier->start(link.get());
  return std::shared_ptr<proto::Link>(link);
}

}  // namespace tapline::carrier
