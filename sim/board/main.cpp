// tapline-sim: a simulated board for tests and demos. It speaks the board protocol on
// its standard input and output (each frame a 2-byte little-endian length and the
// frame), as the simulator transport expects, and keeps its flash in a file.
//
//   tapline-sim [SCREEN.h264]
//
// Environment:
//   CLI_SIM_NVS         the board's storage file (board ID, pairing keys, Wi-Fi);
//                       default "tapline-sim-nvs" in the user's cache folder
//   SIM_PAIR_WINDOW     how long after start PAIR is accepted, as a duration
//                       ("3m" default, "10s", "0" = closed from the start)
//   SIM_STATUS_EVERY    period of status messages (default "3s")
//   SIM_HEARD_LINE      a line the phone app has written (returned by "heard"), such as
//                       a screen-share offer
//   SIM_ABS             "1": report an absolute (Android pen) pointer in the status
//   SIM_WIFI_PORT       loopback TCP port of the board's Wi-Fi link once "net" has joined
//                       a network or opened the hotspot (default 7202; 0 = any free
//                       port, reported in the status as "wport")
// Faults, for tests:
//   SIM_DROP_AFTER      N: end the link at the N-th record from the CLI, leaving it unanswered
//   SIM_BUSY            "1": answer every command "err busy: the app is using the board"
//   SIM_OWNER_APP       "1": status reports "owner":"app" and "busy":1
//   SIM_REPLY_DELAY     a duration to wait before each reply ("1500ms")
//   SIM_SKIP_COUNTER    N: after N control records, skip one counter (a lost record)

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "ble/sim.h"
#include "ble/stream.h"
#include "board.h"
#include "wifi.h"

namespace {

using sim::board::Millis;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "tapline-sim: %s\n", msg.c_str());
  std::exit(2);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Millis durationEnv(const char* name, Millis fallback) {
  auto text = env(name);
  if (text.empty()) return fallback;
  auto d = base::parseDuration(text);
  if (!d || d->count() < 0) die(std::string("bad ") + name + " " + base::quote(text));
  return std::chrono::duration_cast<Millis>(*d);
}

int countEnv(const char* name) {
  auto text = env(name);
  if (text.empty()) return 0;
  auto n = base::parseInt(text);
  if (!n || *n < 0) die(std::string("bad ") + name + " " + base::quote(text));
  return static_cast<int>(*n);
}

sim::board::Settings settingsFromEnv() {
  sim::board::Settings s;
  s.pairWindow = durationEnv("SIM_PAIR_WINDOW", s.pairWindow);
  s.statusEvery = durationEnv("SIM_STATUS_EVERY", s.statusEvery);
  s.heardLine = env("SIM_HEARD_LINE");
  s.absPointer = env("SIM_ABS") == "1";
  s.dropAfter = countEnv("SIM_DROP_AFTER");
  s.busy = env("SIM_BUSY") == "1";
  s.ownerApp = env("SIM_OWNER_APP") == "1";
  s.replyDelay = durationEnv("SIM_REPLY_DELAY", Millis(0));
  s.skipCounterAfter = countEnv("SIM_SKIP_COUNTER");
  return s;
}

// The phone behind the board. The drawn phone plugs in here:
//   return std::make_unique<sim::board::PhoneAdapter<sim::Phone>>(...);
std::unique_ptr<sim::board::PhoneCommands> makePhone() {
  return std::make_unique<sim::board::PlainPhone>();
}

// Frames to standard output, one writer at a time.
class FrameOut {
 public:
  base::Status write(std::string_view frame) {
    TRY(std::string wire, tapline::ble::encodeFrame(frame));
    std::lock_guard lk(mu_);
    std::string_view rest = wire;
    while (!rest.empty()) {
      ssize_t n = ::write(1, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Error("write: " + base::errnoText(errno));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

 private:
  std::mutex mu_;
};

// Sends periodic status until stopped.
class Ticker {
 public:
  explicit Ticker(sim::board::Board& b) : t_([this, &b] { loop(b); }) {}
  ~Ticker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  void loop(sim::board::Board& b) {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return stop_; })) {
      lk.unlock();
      b.tick();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread t_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a vanished CLI shows up as a write error instead
  auto settings = settingsFromEnv();
  if (argc > 1) settings.screenFile = argv[1];

  std::string nvsPath = env("CLI_SIM_NVS");
  if (nvsPath.empty()) {
    auto p = tapline::ble::defaultSimNvs();
    if (!p.ok()) die(p.error().message());
    nvsPath = *p;
  }
  auto nvs = sim::board::Nvs::open(nvsPath);
  if (!nvs.ok()) die(nvs.error().message());

  int wifiPort = 7202;
  if (!env("SIM_WIFI_PORT").empty()) {
    auto p = base::parseInt(env("SIM_WIFI_PORT"));
    if (!p || *p < 0 || *p > 65535) die("bad SIM_WIFI_PORT " + base::quote(env("SIM_WIFI_PORT")));
    wifiPort = static_cast<int>(*p);
  }

  FrameOut out;
  sim::board::Board board(settings, std::move(*nvs), makePhone(), sim::board::PhoneInfo{});
  auto pipe = board.addLink([&out](std::string_view f) { return out.write(f); });
  sim::board::WifiServer wifi(board, wifiPort);
  board.onNet = [&wifi](const base::Json& net) { wifi.apply(net); };
  wifi.apply(board.net());
  Ticker ticker(board);

  tapline::ble::FrameReader in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the CLI closed the link
    in.feed(std::string_view(buf, static_cast<size_t>(n)));
    bool open = true;
    while (auto frame = in.next()) {
      if (frame->empty() || !board.onFrame(pipe, *frame)) {
        open = false;
        break;
      }
    }
    if (!open) break;
  }
  return 0;
}
