// tapline-sim: a simulated board for tests and demos. It speaks the board protocol on
// its standard input and output (each frame a 2-byte little-endian length and the
// frame), as the simulator transport expects, and keeps its flash in a file.
//
//   tapline-sim [SCREEN.h264]
//
// The transport names a video file to play; the drawn phone makes its own video
// instead, so the file is not read.
//
// Environment:
//   CLI_SIM_NVS         the board's storage file (board ID, pairing keys, Wi-Fi);
//                       default "tapline-sim-nvs" in the user's cache folder
//   SIM_PAIR_WINDOW     how long after start PAIR is accepted, as a duration
//                       ("3m" default, "10s", "0" = closed from the start)
//   SIM_STATUS_EVERY    period of status messages (default "3s")
//   SIM_HEARD_LINE      a line the phone app has written (returned by "heard"), such as
//                       a screen-share offer
// What the phone app heard and how the board passes it on:
//   SIM_HEARD_LINES     the app's recent words as a JSON array [{"ago": ms, "t": text}]
//                       (returned by "heard", before SIM_HEARD_LINE)
//   SIM_HEARD_APP       "0": the app does not share what it hears ("app": 0)
//   SIM_HEARD           "busy": "heard" answers that the app is using the board;
//                       "unsupported": firmware that does not know "heard"
//   SIM_AUDIO_CLIP      a clip of AAC-ELD access units ([u16 LE length][bytes] each, as
//                       tapline-eldclip writes), played once as audio records each time
//                       "listen raw on" comes over the Wi-Fi link
//   SIM_AUDIO_SPEED     playing speed as a multiple of real time (default 1, 480
//                       samples at 44.1 kHz per record; 0 = unpaced)
//   SIM_AUDIO_DROP      N: the N-th record of each play is lost (its sequence number
//                       is skipped)
//   SIM_AUDIO_SEQ       the first sequence number (0-65535; e.g. 65530 to see it wrap)
//   SIM_ABS             "1": report an absolute (Android pen) pointer in the status
//   SIM_WIFI_PORT       loopback TCP port of the board's Wi-Fi link once "net" has joined
//                       a network or opened the hotspot (default 7202; 0 = any free
//                       port, reported in the status as "wport"). Daemons dial port
//                       7202 unless TAPLINE_WIFI_PORT names another: tests running
//                       simulators side by side give each its own port through both
//   SIM_WIFI_IP         the address the board reports as its own on that network
//                       (default 127.0.0.1; it listens on loopback whatever it says):
//                       "192.0.2.1" makes its Wi-Fi unreachable, "0.0.0.0" a board
//                       without an address
//   SIM_WIFI_PASS       the network's password: "net" joins with another are refused
//   SIM_WIFI_DROP_AFTER N: end a Wi-Fi link at the N-th record from the CLI
// The phone:
//   SIM_PHONE           "drawn" (default): a drawn phone mirrored as live H.264 (needs
//                       ffmpeg; without it the phone does not mirror); "plain": a
//                       phone without a screen, no video; "android": the drawn phone
//                       as an Android phone driven by the absolute pen (status "abs"
//                       1) whose app shares its screen over loopback TCP and leaves
//                       its offer among the lines "heard" answers
// The Android phone's screen share (SIM_PHONE=android):
//   SIM_ROTATION        the screen's rotation under the pen's axes, 0 to 3 (also
//                       "sim share rotate N" while running)
//   SIM_CLOCK_AHEAD     milliseconds the phone's clock runs ahead of the computer's
//   SIM_SHARE_POINTER   the pointer mode the app reports ("mouse" turns the pen off)
//   SIM_SHARE_END_AFTER N: the app ends the share after N frames (also "sim share end
//                       [REASON]" while running; "sim share start" offers it again)
//   SIM_SHARE_END_REASON the reason the app gives when it ends the share
//   SIM_SHARE_FAULT     "old-offer": the offer carries a key the app no longer holds;
//                       "replay:N": after N records the app sends the last one again
//   SIM_SHARE_PORT      the share's loopback port (default 0: any free port)
//   SIM_SCREEN_SIZE     the drawn phone's screen as WxH pixels, even sides of at least
//                       200 (default "1170x2532")
//   SIM_MIRRORING       "off": Screen Mirroring is off (status "ap" is not "streaming")
//   SIM_FROZEN          "1": the mirrored video is frozen (status "fz" 1)
//   SIM_STALLED         "1": the phone claims to mirror but sends no video
// How the phone's pointer and Home behave (each also switchable while running with
// "sim set", named in brackets):
//   SIM_UNITS           relative move units across the whole screen as "W" or "WxH"
//                       (default "800": a unit as tall as it is wide) [units W H]
//   SIM_ACCEL           pointer acceleration, 0 (default, off) to 4: a move goes out as
//                       reports of at most 10 units and a report of s units travels
//                       s * (1 + accel * (s - 1) / 9) units; 0.5 is a phone-like curve
//                       [accel]
//   SIM_CURVE           "gentle" (default: the SIM_ACCEL curve) or "steep": a common HID
//                       mouse table, where a one-unit report goes a third as far as a
//                       ten-unit one [curve]
//   SIM_HOMESCREEN      "off": the board does not know "homescreen" [homescreen]
//   SIM_CMD_H           "off": the phone ignores the keyboard's cmd+h [cmdh]
//   SIM_BUTTON          "off": no AssistiveTouch button on screen [button]
//   SIM_POINTER         "off": the pointer is not drawn (it still moves and clicks)
//                       [pointer]
//   SIM_PACE            the board's move pacing answered to "pace" (default 1; 0: the
//                       board does not know "pace")
// The board's own log:
//   SIM_CRASH           the record of the last reset answered to "crash" (default
//                       "power-on reset (simulated board)")
//   SIM_LOG_FILE        a file whose text the log starts with, as kept from before this
//                       power-on (the log keeps its newest 32 KiB)
//   SIM_NO_LOG          "1": firmware without "crash" and "logs"
// The drawn phone also answers simulator-only commands, for tests:
//   "sim png PATH"      writes what the phone drew last as PNG, then answers "ok"
//   "sim mirror on|off", "sim freeze on|off", "sim stall on|off"
//                       the three settings above, switched while running
//   "sim set NAME VALUE" a phone setting (see the brackets above)
//   "sim state"         the phone as JSON: pointer and screen size in pixels, view,
//                       focused, typed text, list scroll, the settings, the true
//                       "span" (units across the screen for full-speed moves) and the
//                       input events (click, tap, longpress, swipe) with the pixel
//                       where each landed and what it hit
//   "sim events"        the same, then forgets the events (so the next report holds
//                       only new ones)
//   "state"             the pointer in pixels, the text typed and the view, as JSON
//   "sim links"         {"this": carrier of this command, "stream": carrier the video
//                       goes to, "snaps": {carrier: "snap" commands it brought}},
//                       carriers being "pipe" and "wifi"
//   "sim wifi drop"     ends every Wi-Fi link just after answering
// and glides the pen for "abs X Y MS" over MS milliseconds (answering at once;
// pointer commands that follow wait for the glide to end).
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

#include "android_share.h"
#include "audio_clip.h"
#include "base/files.h"
#include "base/strings.h"
#include "board.h"
#include "drawn_phone.h"
#include "tapline/carrier/sim.h"
#include "tapline/carrier/stream.h"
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

bool flagEnv(const char* name) {
  return env(name) == "1";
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
  if (auto lines = env("SIM_HEARD_LINES"); !lines.empty()) {
    auto j = base::parseJson(lines);
    if (!j || !j->is_array())
      die("bad SIM_HEARD_LINES (a JSON array of {\"ago\": ms, \"t\": text})");
    s.heardLines = *j;
  }
  if (!env("SIM_HEARD_APP").empty()) s.heardApp = countEnv("SIM_HEARD_APP");
  s.heardFault = env("SIM_HEARD");
  if (!s.heardFault.empty() && s.heardFault != "busy" && s.heardFault != "unsupported")
    die("bad SIM_HEARD " + base::quote(s.heardFault) + " (busy or unsupported)");
  s.absPointer = flagEnv("SIM_ABS");
  s.dropAfter = countEnv("SIM_DROP_AFTER");
  s.busy = flagEnv("SIM_BUSY");
  s.ownerApp = flagEnv("SIM_OWNER_APP");
  s.replyDelay = durationEnv("SIM_REPLY_DELAY", Millis(0));
  s.skipCounterAfter = countEnv("SIM_SKIP_COUNTER");
  if (!env("SIM_PACE").empty()) s.pace = countEnv("SIM_PACE");
  s.wifiDropAfter = countEnv("SIM_WIFI_DROP_AFTER");
  s.wifiPass = env("SIM_WIFI_PASS");
  if (!env("SIM_CRASH").empty()) s.crash = env("SIM_CRASH");
  if (auto file = env("SIM_LOG_FILE"); !file.empty()) {
    auto text = base::readFile(file);
    if (!text.ok()) die("SIM_LOG_FILE: " + text.error().message());
    s.earlierLog = *text;
  }
  s.keepsLog = !flagEnv("SIM_NO_LOG");
  return s;
}

// "WxH" into the phone's options.
void screenSizeEnv(sim::PhoneOptions& opts) {
  auto text = env("SIM_SCREEN_SIZE");
  if (text.empty()) return;
  auto parts = base::split(text, "x");
  auto w = parts.size() == 2 ? base::parseInt(parts[0]) : std::nullopt;
  auto h = parts.size() == 2 ? base::parseInt(parts[1]) : std::nullopt;
  if (!w || !h || *w < 200 || *h < 200 || *w > 8192 || *h > 8192 || *w % 2 || *h % 2)
    die("bad SIM_SCREEN_SIZE " + base::quote(text) + " (WxH, even sides of 200 to 8192)");
  opts.width = static_cast<int>(*w);
  opts.height = static_cast<int>(*h);
}

bool onOffEnv(const char* name, bool fallback) {
  auto text = env(name);
  if (text.empty()) return fallback;
  if (text != "on" && text != "off")
    die(std::string("bad ") + name + " " + base::quote(text) + " (on or off)");
  return text == "on";
}

// The pointer and Home settings of the phone.
void pointerFromEnv(sim::PhoneOptions& opts) {
  if (auto text = env("SIM_UNITS"); !text.empty()) {
    auto parts = base::split(text, "x");
    // Plain values, not optionals: the optimiser warns (wrongly) about optionals here.
    long long w = -1, h = 0;
    bool ok = parts.size() <= 2;
    if (ok) {
      auto pw = base::parseInt(parts[0]);
      ok = pw.has_value();
      w = pw.value_or(-1);
    }
    if (ok && parts.size() == 2) {
      auto ph = base::parseInt(parts[1]);
      ok = ph.has_value();
      h = ph.value_or(-1);
    }
    if (!ok || w < 50 || w > 100000 || h < 0 || h > 100000 || (h > 0 && h < 50))
      die("bad SIM_UNITS " + base::quote(text) + " (W or WxH, 50 to 100000 each)");
    opts.unitsPerWidth = static_cast<int>(w);
    opts.unitsPerHeight = static_cast<int>(h);
  }
  if (auto text = env("SIM_ACCEL"); !text.empty()) {
    auto a = base::parseFloat(text);
    if (!a || *a < 0 || *a > 4) die("bad SIM_ACCEL " + base::quote(text) + " (0 to 4)");
    opts.accel = *a;
  }
  if (auto text = env("SIM_CURVE"); !text.empty()) {
    if (text != "gentle" && text != "steep")
      die("bad SIM_CURVE " + base::quote(text) + " (gentle or steep)");
    opts.steep = text == "steep";
  }
  opts.homescreenCommand = onOffEnv("SIM_HOMESCREEN", opts.homescreenCommand);
  opts.keyboardHome = onOffEnv("SIM_CMD_H", opts.keyboardHome);
  opts.buttonShown = onOffEnv("SIM_BUTTON", opts.buttonShown);
  opts.pointerShown = onOffEnv("SIM_POINTER", opts.pointerShown);
}

sim::board::AudioSettings audioFromEnv() {
  sim::board::AudioSettings a;
  a.clipFile = env("SIM_AUDIO_CLIP");
  if (auto text = env("SIM_AUDIO_SPEED"); !text.empty()) {
    auto v = base::parseFloat(text);
    if (!v || *v < 0 || *v > 1000) die("bad SIM_AUDIO_SPEED " + base::quote(text) + " (0 to 1000)");
    a.speed = *v;
  }
  a.dropRecord = countEnv("SIM_AUDIO_DROP");
  if (auto text = env("SIM_AUDIO_SEQ"); !text.empty()) {
    auto v = base::parseInt(text);
    if (!v || *v < 0 || *v > 65535) die("bad SIM_AUDIO_SEQ " + base::quote(text) + " (0 to 65535)");
    a.firstSeq = static_cast<uint16_t>(*v);
  }
  return a;
}

sim::board::ScreenSettings screenFromEnv() {
  sim::board::ScreenSettings s;
  auto mirroring = env("SIM_MIRRORING");
  if (!mirroring.empty() && mirroring != "on" && mirroring != "off")
    die("bad SIM_MIRRORING " + base::quote(mirroring) + " (on or off)");
  s.mirroring = mirroring != "off";
  s.frozen = flagEnv("SIM_FROZEN");
  s.stalled = flagEnv("SIM_STALLED");
  return s;
}

sim::board::ShareSettings shareFromEnv() {
  sim::board::ShareSettings s;
  if (auto text = env("SIM_ROTATION"); !text.empty()) {
    auto r = base::parseInt(text);
    if (!r || *r < 0 || *r > 3) die("bad SIM_ROTATION " + base::quote(text) + " (0 to 3)");
    s.rotation = static_cast<int>(*r);
  }
  if (auto text = env("SIM_CLOCK_AHEAD"); !text.empty()) {
    auto ms = base::parseInt(text);
    if (!ms) die("bad SIM_CLOCK_AHEAD " + base::quote(text) + " (milliseconds)");
    s.clockAhead = *ms;
  }
  s.pointer = env("SIM_SHARE_POINTER");
  s.endAfter = countEnv("SIM_SHARE_END_AFTER");
  if (!env("SIM_SHARE_END_REASON").empty()) s.endReason = env("SIM_SHARE_END_REASON");
  if (auto fault = env("SIM_SHARE_FAULT"); fault == "old-offer") {
    s.oldOffer = true;
  } else if (base::startsWith(fault, "replay:")) {
    auto n = base::parseInt(fault.substr(7));
    if (!n || *n < 1) die("bad SIM_SHARE_FAULT " + base::quote(fault));
    s.replayAfter = static_cast<int>(*n);
  } else if (!fault.empty()) {
    die("bad SIM_SHARE_FAULT " + base::quote(fault) + " (old-offer or replay:N)");
  }
  if (auto text = env("SIM_SHARE_PORT"); !text.empty()) {
    auto p = base::parseInt(text);
    if (!p || *p < 0 || *p > 65535) die("bad SIM_SHARE_PORT " + base::quote(text));
    s.port = static_cast<int>(*p);
  }
  return s;
}

// Frames to standard output, one writer at a time.
class FrameOut {
 public:
  base::Status write(std::string_view frame) {
    TRY(std::string wire, tapline::carrier::encodeFrame(frame));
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
    auto p = tapline::carrier::defaultSimNvs();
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

  std::string phoneKind = env("SIM_PHONE");
  if (!phoneKind.empty() && phoneKind != "drawn" && phoneKind != "plain" && phoneKind != "android")
    die("bad SIM_PHONE " + base::quote(phoneKind) + " (drawn, plain or android)");
  if (phoneKind == "android") settings.absPointer = true;

  // The drawn phone hands its video to the board, which exists only after it: the
  // sink finds the board through this pointer, set before the phone starts.
  sim::board::Board* boardForVideo = nullptr;
  sim::board::DrawnPhone* drawn = nullptr;
  sim::board::AndroidPhone* android = nullptr;
  std::unique_ptr<sim::board::PhoneCommands> phone;
  if (phoneKind == "plain") {
    phone = std::make_unique<sim::board::PlainPhone>();
  } else if (phoneKind == "android") {
    sim::PhoneOptions opts;
    opts.model = "Pixel 8";
    screenSizeEnv(opts);
    pointerFromEnv(opts);
    auto p = std::make_unique<sim::board::AndroidPhone>(opts, shareFromEnv());
    if (auto st = p->start(); !st.ok()) die(st.error().message());
    android = p.get();
    phone = std::move(p);
  } else {
    sim::PhoneOptions opts;
    screenSizeEnv(opts);
    pointerFromEnv(opts);
    opts.boardMillis = [boot = settings.boot] {
      return static_cast<uint32_t>(
          std::chrono::duration_cast<Millis>(sim::board::Clock::now() - boot).count());
    };
    auto p = std::make_unique<sim::board::DrawnPhone>(
        opts, [&boardForVideo](std::string chunk) { (void)boardForVideo->sendVideo(chunk); },
        screenFromEnv());
    drawn = p.get();
    phone = std::move(p);
  }

  FrameOut out;
  sim::board::Board board(settings, std::move(*nvs), std::move(phone), sim::board::PhoneInfo{});
  boardForVideo = &board;
  if (android)
    board.appLines = [android] { return std::vector<std::string>{android->offerLine()}; };
  if (drawn) {
    if (auto st = drawn->start(); !st.ok()) {
      // A board whose phone cannot mirror still answers everything else.
      std::fprintf(stderr, "tapline-sim: the phone does not mirror: %s\n",
                   st.error().message().c_str());
      (void)drawn->simCommand("mirror off");
    }
  }
  // Made before the links that call it and so ended after them.
  std::unique_ptr<sim::board::AudioPlayer> audio;
  if (auto a = audioFromEnv(); !a.clipFile.empty()) {
    auto frames = sim::board::readClip(a.clipFile);
    if (!frames.ok()) die(frames.error().message());
    audio = std::make_unique<sim::board::AudioPlayer>(board, a, std::move(*frames));
    board.onListenRaw = [&audio](bool on) { audio->set(on); };
  }
  auto pipe = board.addLink([&out](std::string_view f) { return out.write(f); });
  std::string wifiIp = env("SIM_WIFI_IP").empty() ? "127.0.0.1" : env("SIM_WIFI_IP");
  sim::board::WifiServer wifi(board, wifiPort, wifiIp);
  board.onNet = [&wifi](const base::Json& net) { wifi.apply(net); };
  board.onWifiDrop = [&wifi] { wifi.dropLinks(); };
  wifi.apply(board.net());
  Ticker ticker(board);

  tapline::carrier::FrameReader in;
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
