// fake-bluez: BlueZ's side of a Bluetooth LE link to the simulated board, on a
// private D-Bus bus, for tests and benchmarks of the BlueZ transport.
//
//   fake-bluez BUS-ADDRESS
//
// It owns "org.bluez" on the bus at BUS-ADDRESS (as printed by
// "dbus-daemon --session --print-address") and prints "ready" on a line of its own
// once it answers. It runs until killed or until its standard input closes.
//
// Environment (the board's, as for tapline-sim):
//   CLI_SIM_NVS           the board's storage file (required: tests keep boards apart)
//   SIM_PAIR_WINDOW       how long after start PAIR is accepted ("3m" default)
//   SIM_PHONE             "drawn" (default, live H.264 video; needs ffmpeg) or "plain"
//   SIM_SCREEN_SIZE       the drawn phone's screen as WxH (default "1170x2532")
// The Bluetooth side:
//   FAKE_BLUEZ_ADAPTER    "on" (default), "off" (powered off), "none" (no adapter)
// (A user the bus does not let talk to BlueZ is the bus's business: see test_bus.h.)
//   FAKE_BLUEZ_CONNECT    "refuse": Connect fails as a controller does
//   FAKE_BLUEZ_DROP_AFTER N: disconnect when the N-th frame from the CLI arrives
//   FAKE_BLUEZ_MTU        the ATT MTU, 23 to 517 (default 517)
//   FAKE_BLUEZ_NOTIFY     "fd" (default: AcquireNotify hands out a descriptor) or
//                         "value" (no descriptor: values come as property changes)
//   FAKE_BLUEZ_NOTIFY_DELAY a pause before each notification ("2ms"): a slow link
//   FAKE_BLUEZ_FLOOD      "1": answer flood requests (benchmarks; see fake_bluez.h)
//   FAKE_BLUEZ_OFFERS     what each discovery hears the board offer, comma-separated,
//                         the last repeating: "cli" (default: the CLI and the phone
//                         app's services) or "app" (the app's alone: both slots held)

#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "board.h"
#include "drawn_phone.h"
#include "fake_bluez.h"

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "fake-bluez: %s\n", msg.c_str());
  std::exit(2);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::chrono::milliseconds durationEnv(const char* name, std::chrono::milliseconds fallback) {
  auto text = env(name);
  if (text.empty()) return fallback;
  auto d = base::parseDuration(text);
  if (!d || d->count() < 0) die(std::string("bad ") + name + " " + base::quote(text));
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

sim::bluez::Settings settingsFromEnv() {
  sim::bluez::Settings s;
  auto adapter = env("FAKE_BLUEZ_ADAPTER");
  if (adapter == "off") {
    s.adapter = sim::bluez::Adapter::off;
  } else if (adapter == "none") {
    s.adapter = sim::bluez::Adapter::none;
  } else if (!adapter.empty() && adapter != "on") {
    die("bad FAKE_BLUEZ_ADAPTER " + base::quote(adapter) + " (on, off or none)");
  }
  auto connect = env("FAKE_BLUEZ_CONNECT");
  if (!connect.empty() && connect != "refuse")
    die("bad FAKE_BLUEZ_CONNECT " + base::quote(connect));
  s.refuseConnect = connect == "refuse";
  if (auto t = env("FAKE_BLUEZ_DROP_AFTER"); !t.empty()) {
    auto n = base::parseInt(t);
    if (!n || *n < 0 || *n > 1000000) die("bad FAKE_BLUEZ_DROP_AFTER " + base::quote(t));
    s.dropAfter = static_cast<int>(*n);
  }
  if (auto t = env("FAKE_BLUEZ_MTU"); !t.empty()) {
    auto n = base::parseInt(t);
    if (!n || *n < 23 || *n > 517) die("bad FAKE_BLUEZ_MTU " + base::quote(t) + " (23 to 517)");
    s.mtu = static_cast<uint16_t>(*n);
  }
  auto notify = env("FAKE_BLUEZ_NOTIFY");
  if (!notify.empty() && notify != "fd" && notify != "value")
    die("bad FAKE_BLUEZ_NOTIFY " + base::quote(notify) + " (fd or value)");
  s.notify = notify == "value" ? sim::bluez::Notify::value : sim::bluez::Notify::fd;
  s.notifyDelay = durationEnv("FAKE_BLUEZ_NOTIFY_DELAY", s.notifyDelay);
  s.flood = env("FAKE_BLUEZ_FLOOD") == "1";
  if (auto t = env("FAKE_BLUEZ_OFFERS"); !t.empty()) {
    s.offers.clear();
    for (const auto& word : base::split(t, ",")) {
      if (word == "cli") {
        s.offers.push_back(sim::bluez::Offer::cliAndApp);
      } else if (word == "app") {
        s.offers.push_back(sim::bluez::Offer::appOnly);
      } else {
        die("bad FAKE_BLUEZ_OFFERS " + base::quote(t) + " (cli or app, comma-separated)");
      }
    }
  }
  return s;
}

std::unique_ptr<sim::board::PhoneCommands> makePhone(sim::board::Board*& boardForVideo,
                                                     sim::board::DrawnPhone*& drawn,
                                                     sim::board::Clock::time_point boot) {
  auto kind = env("SIM_PHONE");
  if (kind == "plain") return std::make_unique<sim::board::PlainPhone>();
  if (!kind.empty() && kind != "drawn") die("bad SIM_PHONE " + base::quote(kind));
  sim::PhoneOptions opts;
  if (auto text = env("SIM_SCREEN_SIZE"); !text.empty()) {
    auto parts = base::split(text, "x");
    auto w = parts.size() == 2 ? base::parseInt(parts[0]) : std::nullopt;
    auto h = parts.size() == 2 ? base::parseInt(parts[1]) : std::nullopt;
    if (!w || !h || *w < 200 || *h < 200 || *w > 8192 || *h > 8192 || *w % 2 || *h % 2)
      die("bad SIM_SCREEN_SIZE " + base::quote(text));
    opts.width = static_cast<int>(*w);
    opts.height = static_cast<int>(*h);
  }
  opts.boardMillis = [boot] {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sim::board::Clock::now() - boot)
            .count());
  };
  auto p = std::make_unique<sim::board::DrawnPhone>(
      opts,
      [&boardForVideo](std::string chunk) {
        if (boardForVideo) (void)boardForVideo->sendVideo(chunk);
      },
      sim::board::ScreenSettings{});
  drawn = p.get();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) die("usage: fake-bluez BUS-ADDRESS");
  auto settings = settingsFromEnv();

  sim::board::Settings boardSettings;
  boardSettings.pairWindow = durationEnv("SIM_PAIR_WINDOW", boardSettings.pairWindow);
  auto nvsPath = env("CLI_SIM_NVS");
  if (nvsPath.empty()) die("CLI_SIM_NVS must name the board's storage file");
  auto nvs = sim::board::Nvs::open(nvsPath);
  if (!nvs.ok()) die(nvs.error().message());

  sim::board::Board* boardForVideo = nullptr;
  sim::board::DrawnPhone* drawn = nullptr;
  auto phone = makePhone(boardForVideo, drawn, boardSettings.boot);
  sim::board::Board board(boardSettings, std::move(*nvs), std::move(phone),
                          sim::board::PhoneInfo{});
  boardForVideo = &board;
  if (drawn) {
    if (auto st = drawn->start(); !st.ok()) {
      std::fprintf(stderr, "fake-bluez: the phone does not mirror: %s\n",
                   st.error().message().c_str());
      (void)drawn->simCommand("mirror off");
    }
  }

  // The board advertises "Tapline" and the last four hex digits of its ID.
  const auto& id = board.id();
  std::string suffix =
      base::hexEncode(std::string(reinterpret_cast<const char*>(id.data()) + 4, 2));
  for (auto& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string name = "Tapline " + suffix;

  std::unique_ptr<sdbus::IConnection> conn;
  std::unique_ptr<sim::bluez::FakeBluez> fake;
  try {
    conn = sdbus::createSessionBusConnectionWithAddress(argv[1]);
    fake = std::make_unique<sim::bluez::FakeBluez>(*conn, settings, board, name);
    conn->requestName("org.bluez");
    conn->enterEventLoopAsync();
  } catch (const sdbus::Error& e) {
    die("bus " + std::string(argv[1]) + ": " + e.getMessage());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // Status messages go out as on the real board; the test's closing of our input ends us.
  for (;;) {
    pollfd in{0, POLLIN, 0};
    int n = ::poll(&in, 1, 200);
    if (n > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
    board.tick();
  }
  conn->leaveEventLoop();
  fake.reset();
  return 0;
}
