#pragma once
// One board as the daemon knows it. A Conn outlives its sessions: each new link
// that passes the handshake is attached to the same Conn, which keeps the merged
// status (and, later, the last frame) across reconnects.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/threads.h"
#include "tapline/board/board.h"
#include "tapline/pointer/pointer.h"
#include "tapline/proto/commands.h"
#include "tapline/proto/screen.h"
#include "tapline/proto/session.h"
#include "tapline/video/frame_state.h"

namespace tapline::board {

class WifiLink;
class Hearing;
struct PhoneLink;
// How long the reader of a replaced session keeps taking replies to the commands
// sent on it before the switch (a move to Wi-Fi must not strand them).
inline constexpr auto kReplyGrace = std::chrono::seconds(2);

using proto::kAppBusy;
inline constexpr auto kStreamOnTimeout = std::chrono::seconds(10);
inline constexpr auto kPacedCallLimit = std::chrono::seconds(15);
inline constexpr auto kKeyGap = std::chrono::milliseconds(80);  // between key/type commands
// How long a "snap" sent after a decoder restart may wait for the board.
inline constexpr auto kKeyFrameAskLimit = std::chrono::seconds(10);

class Conn : public Board, public std::enable_shared_from_this<Conn> {
 public:
  // ffmpeg: the decoder program; empty when none was found (no frames then).
  Conn(std::string id, std::string name, std::string ffmpeg);

  // Board: see board.h.
  std::string Via() override;
  std::pair<base::Json, long long> Status() override;
  base::Result<std::string> Send(const base::Context& ctx, const std::string& command) override;
  base::Result<std::string> Ask(const base::Context& ctx, const std::string& command) override;
  base::Result<std::string> readReply(const std::string& reply) override;
  video::FrameState& frames() override { return *frames_; }
  base::Result<pointer::Size> size() override;
  bool android() override;  // TAPLINE_SCREEN, else status "abs" 1
  base::Status phoneState(const base::Context& ctx) override;
  std::chrono::system_clock::time_point lastAction() override;
  std::chrono::system_clock::time_point lastShot() override;
  void noteAction() override;
  void noteShot() override;
  // One model per phone identity the board reports, else the board's own.
  std::shared_ptr<pointer::Pointer> pointer(const std::string& home) override;
  void forgetPointer() override;
  std::shared_ptr<pointer::Device> device() override;
  std::shared_ptr<WifiLink> wifi() override;
  void preferLink(const std::string& mode) override;
  std::shared_ptr<Hearing> hearing() override;

  std::function<void()> onApp;  // the phone app was seen owning the board

  bool connected();
  int Links();

  // Makes s the live session and starts its reader; a session it replaces stops.
  void attach(std::shared_ptr<proto::Session> s, const std::string& via,
              std::shared_ptr<proto::Link> link);
  // Asks the board to stream to this session.
  base::Status start(const base::Context& ctx);
  // Ends s when it is still the live session.
  void detach(const std::shared_ptr<proto::Session>& s, const std::string& reason);
  // The board is forgotten or re-paired.
  void close();

  // The Wi-Fi manager, set once by whoever makes the Conn; none in bare tests.
  void setWifi(std::shared_ptr<WifiLink> w);
  // The hearing, set once by whoever makes the Conn; none in bare tests.
  void setHearing(std::shared_ptr<Hearing> h);
  // Ends the hearing's transcriber (its settings may not outlive their owner).
  void stopHearing();
  // The BLE link kept while the session runs over Wi-Fi (none when not held).
  std::shared_ptr<proto::Link> heldBleLink();
  // Gives up the BLE link (closing it), if it is still the one held.
  void forgetBleLink(const std::shared_ptr<proto::Link>& link);
  // Stops readers of replaced sessions from taking any more frames.
  void endLinger();
  // How a session's reader ended: replaced by a newer session, its link ended, or
  // the session failed (the board sent its error frame, or a reply record went missing).
  enum class ReadEnd { kReplaced, kLinkEnded, kSessionFailed };
  // Readers of this Conn's sessions that ended that way so far.
  int readersEnded(ReadEnd how);

  // Key and text commands spaced 80 ms apart; only the error is kept.
  base::Status sendPaced(const base::Context& ctx, const std::string& command);
  void onStatus(std::string_view json);

  // The board's move pacing (0 = not known yet) and the background question for it.
  int boardPace();
  void askPace();
  // The Android pen (rotation, in use).
  pointer::PenState pen();

  // The Android screen share (phone.cpp). The hello tells the phone this version.
  std::string Version;
  // A share is live.
  bool phoneUp();
  // Makes sure a share is live: reads the offer from the board and dials it.
  base::Status phoneScreen(const base::Context& ctx);
  // One message from the phone; an error ends the share.
  base::Status onPhone(PhoneLink& link, const proto::ScreenMessage& m);
  // Ends the share, if any.
  void closePhone();
  // The pointer mode the app reported and its reason for the last end of a share.
  std::string shareMode();
  std::string shareWhy();

 private:
  ReadEnd read(std::shared_ptr<proto::Session> s, base::Context quit);
  void linger(const std::shared_ptr<proto::Session>& s, std::optional<proto::Bytes> frame);
  bool awaitsRepliesOn(const proto::Session* s, uint64_t generation);
  // Fails every command still waiting for a reply from s: it will never come.
  void abandon(const proto::Session* s);
  void onReply(std::string_view text);
  void appBusy();
  video::Mirror mirror();
  void askForKeyFrame();
  bool androidLocked();
  base::Status dialPhone(const base::Context& ctx, const std::string& addr,
                         const proto::Fixed<16>& key);
  void readPhone(std::shared_ptr<PhoneLink> link);
  void keepPhoneAlive(std::shared_ptr<PhoneLink> link);

  std::shared_mutex swap_;  // writers: attach; readers: Send while it writes
  std::mutex keyMu_;        // serialises key and text commands; taken before mu_
  base::Clock::time_point lastKey_{};  // guarded by keyMu_

  std::mutex mu_;
  std::shared_ptr<proto::Session> sess_;  // guarded by mu_
  std::string via_;                       // guarded by mu_
  base::Context quit_ = base::Context::background();  // guarded by mu_; ends the current reader
  std::shared_ptr<proto::Link> bleLink_;  // guarded by mu_
  std::shared_ptr<WifiLink> wifi_;        // guarded by mu_
  std::shared_ptr<Hearing> hearing_;      // guarded by mu_
  uint64_t generation_ = 0;               // guarded by mu_; attaches and endLinger calls
  int links_ = 0;                         // guarded by mu_
  uint64_t nextID_ = 0;                   // guarded by mu_
  // A command waiting for its reply, and the session that owes it (identity only).
  struct Pending {
    std::shared_ptr<base::Chan<std::string>> reply;
    const proto::Session* on = nullptr;
  };
  std::map<uint64_t, Pending> pending_;  // guarded by mu_
  base::Json status_ = base::Json::object();  // guarded by mu_
  base::Clock::time_point statusAt_{};        // guarded by mu_
  std::chrono::system_clock::time_point airplayAt_{};  // guarded by mu_
  std::chrono::system_clock::time_point lastMove_{};   // guarded by mu_
  std::chrono::system_clock::time_point lastAction_{};  // guarded by mu_
  std::chrono::system_clock::time_point lastShot_{};    // guarded by mu_
  std::shared_ptr<pointer::Pointer> pointer_;  // guarded by mu_
  std::string pointerPhone_;                    // guarded by mu_; the phone pointer_ is for
  int pace_ = 0;                                // guarded by mu_
  bool paceAsked_ = false;                      // guarded by mu_
  std::mutex shareDial_;                        // one dial of the phone at a time; before mu_
  std::shared_ptr<PhoneLink> share_;            // guarded by mu_
  std::string shareWhy_;                        // guarded by mu_
  std::string shareMode_;                       // guarded by mu_
  std::unique_ptr<video::FrameState> frames_;  // own lock, always taken after mu_ is released
  std::array<int, 3> readEnds_{};               // guarded by mu_; by ReadEnd
  // The session readers, the Android share's reader and keep-alive, the move back to
  // BLE and the background questions (key frame, pace). Joined by close(), or when the
  // Conn ends; last, so that it is the first member to go.
  base::Threads tasks_;
};

}  // namespace tapline::board
