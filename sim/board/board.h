#pragma once
// The simulated board's side of the session protocol: pairing within its window,
// the handshake, sealed control records both ways, status messages and the command
// table. Frames go out through a writer; the transport around it (standard
// input/output) is main's business.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "nvs.h"
#include "phone.h"
#include "tapline/proto/crypto.h"
#include "tapline/proto/frames.h"

namespace sim::board {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The log is a ring in the board's RAM: older lines give way to newer ones.
inline constexpr size_t kLogKeep = 32 * 1024;

// Behaviour settings; main fills them from the environment (documented there).
struct Settings {
  Millis pairWindow = std::chrono::minutes(3);
  int dropAfter = 0;         // end the link at this record from the CLI, unanswered (0 = never)
  bool busy = false;         // answer every command "err busy: the app ..."
  bool ownerApp = false;     // status says the phone app owns the board
  Millis replyDelay{0};      // wait this long before each reply
  int skipCounterAfter = 0;  // after this many control records sent, skip one counter
  Millis statusEvery = std::chrono::seconds(3);
  bool absPointer = false;  // an Android pen: status "abs" 1
  std::string heardLine;    // a line the phone app "wrote" (e.g. a screen offer)
  // Words the app heard: [{"ago": ms, "t": text}]; heardApp 0: the app does not share
  // them; heardFault "busy" or "unsupported": how "heard" fails instead.
  base::Json heardLines = base::Json::array();
  int heardApp = 1;
  std::string heardFault;
  std::string screenFile;  // what the screen streamer plays
  int pace = 1;            // answered to "pace"; 0: the command is unknown, as on old firmware
  int wifiDropAfter = 0;   // end a Wi-Fi link at this record from the CLI (0 = never)
  std::string wifiPass;    // the network's password; empty: any password joins
  // What "crash" answers: the board's record of its last reset.
  std::string crash = "power-on reset (simulated board)";
  std::string earlierLog;  // log text kept from before this power-on
  bool keepsLog = true;    // false: "crash" and "logs" are unknown, as on firmware before 0.2.3
  // Power-on: "up" in the status and the video timestamps count from here.
  Clock::time_point boot = Clock::now();
};

// The phone's identity and screen size as the board reports them.
struct PhoneInfo {
  std::string src = "sim-phone";
  int w = 1179;
  int h = 2556;
};

class Board {
 public:
  using Writer = std::function<base::Status(std::string_view frame)>;
  using LinkId = int;

  Board(Settings settings, Nvs nvs, std::unique_ptr<PhoneCommands> phone, PhoneInfo info);
  // The phone goes first: its video threads call back into the board.
  ~Board();

  // A link to the CLI (the pipe that stands for BLE, or a Wi-Fi connection); each has
  // its own session.
  // kind names the carrier in "sim links": "pipe" or "wifi".
  LinkId addLink(Writer write, std::string kind = "pipe");
  void removeLink(LinkId link);
  // Handles one frame from the CLI. False once the link is to end (drop fault).
  bool onFrame(LinkId link, std::string_view frame);
  // Periodic work: a status message every statusEvery on every session.
  void tick();

  // Seam for the screen streamer: seals one video chunk (kind v) for the session that
  // last asked for "stream on". Nothing is sent while no session streams.
  base::Status sendVideo(std::string_view chunk);
  // The same for audio chunks (kind a), to the Wi-Fi link that asked for raw sound.
  base::Status sendAudio(std::string_view chunk);
  // Called (outside the board's lock) when raw sound is asked for over Wi-Fi, or no
  // longer wanted.
  std::function<void(bool on)> onListenRaw;
  // The streamer reports whether the phone is mirroring and when video last came.
  void setMirroring(bool on);
  void noteVideo();
  // Lines the phone app has written just now (the Android screen offer), answered
  // by "heard" after the configured line.
  std::function<std::vector<std::string>()> appLines;
  // Called on "snap", after the phone was asked for a fresh key frame.
  std::function<void()> onSnap;
  // Board milliseconds since power-on (unsigned 32-bit, wrapping), as in "up".
  uint32_t millis() const;

  // The Wi-Fi settings as stored ({"mode": "off" | "sta" | "ap", ...}).
  base::Json net() const;
  // Called (outside the board's lock) after "net" changed the Wi-Fi settings.
  std::function<void(const base::Json& net)> onNet;
  // Where the board takes Wi-Fi links; empty ip = not reachable over Wi-Fi.
  void setWifiAddress(const std::string& ip, int port);
  // "sim wifi drop": ends every Wi-Fi link (called after the reply has gone out).
  std::function<void()> onWifiDrop;

  const BoardId& id() const { return nvs_.boardId(); }

 private:
  struct Session {
    ClientId client;
    tapline::proto::AEAD fromCli;  // opens what the CLI sealed (direction C)
    tapline::proto::AEAD toCli;    // seals control, video and audio records
    uint32_t ctrIn = 0;            // last counter accepted from the CLI
    uint32_t ctrB = 0, ctrV = 0, ctrA = 0;
  };
  struct Link {
    Writer write;
    std::string kind;
    std::optional<Session> session;
    int recordsIn = 0;   // records accepted from the CLI (drop fault)
    int controlOut = 0;  // control records sent (skip fault)
    bool skipped = false;
    Clock::time_point lastStatus{};
  };

  void onPair(Link& l, std::string_view body);
  void onHello(LinkId id, std::string_view body);
  bool onRecord(LinkId id, std::string_view frame);
  std::string run(LinkId id, std::string_view command);
  std::string netCommand(std::string_view args);
  std::string linkCommand(LinkId id, std::string_view args);
  void listenRaw(LinkId id, bool on);
  std::string logs(std::string_view args);

  // Under mu_.
  Link* linkLocked(LinkId id);
  base::Status sealControlLocked(Link& l, uint8_t kind, std::string_view payload);
  base::Status sendControl(LinkId id, uint8_t kind, std::string_view payload);
  void sendStatus(LinkId id);
  void statusToAll();
  base::Json statusLocked() const;
  base::Json netLocked() const;
  void log(const std::string& line);

  const Settings settings_;
  const PhoneInfo info_;
  const Clock::time_point boot_;
  std::unique_ptr<PhoneCommands> phone_;

  mutable std::mutex mu_;
  Nvs nvs_;                        // guarded by mu_
  std::map<LinkId, Link> links_;   // guarded by mu_
  LinkId nextLink_ = 0;            // guarded by mu_
  LinkId streamTo_ = -1;           // guarded by mu_; the link that asked for video
  LinkId audioTo_ = -1;            // guarded by mu_; the Wi-Fi link that asked for raw sound
  bool mirroring_ = false;         // guarded by mu_
  Clock::time_point lastVideo_{};  // guarded by mu_
  std::string wifiIp_;             // guarded by mu_
  int wifiPort_ = 0;               // guarded by mu_

  // "snap" commands by the carrier they came on ("pipe", "wifi"); guarded by mu_.
  std::map<std::string, int> snaps_;
  std::string log_;                // guarded by mu_; the newest kLogKeep bytes at most
};

}  // namespace sim::board
