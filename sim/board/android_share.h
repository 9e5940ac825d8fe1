#pragma once
// The simulated Android phone: the drawn phone driven by the board's absolute pen,
// whose phone app shares the screen with the computer itself. It offers the share
// with a line left at the board (loopback address on a free port and a one-time
// key), does the phone side of the screen link handshake, and sends the drawn
// screen as JPEG frames turned by the phone's rotation.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drawn_phone.h"
#include "phone.h"
#include "tapline/proto/screen.h"
#include "tapline/video/image.h"

namespace sim::board {

namespace proto = tapline::proto;

// How the phone app shares; main fills it from the environment.
struct ShareSettings {
  int rotation = 0;          // 0..3, the screen turned under the pen's axes
  long long clockAhead = 0;  // ms the phone's clock runs ahead of the computer's
  std::string pointer;       // reported as {"pointer": ...} when not empty
  int endAfter = 0;          // end the share after this many frames (0 = never)
  std::string endReason = "sharing stopped on the phone";
  bool oldOffer = false;  // the offer carries a key the app no longer holds
  int replayAfter = 0;    // after this many records, send the last one again (0 = never)
  int port = 0;           // loopback port of the share (0 = any free one)
  int quality = 90;       // JPEG quality of the frames
};

// Where natural-orientation pixel (nx, ny) of a w x h screen shows on the turned
// screen, and the turned picture itself. The pen's axes stay natural.
std::pair<long long, long long> shownPoint(long long nx, long long ny, int w, int h, int rotation);
tapline::video::Image turned(const tapline::video::Image& natural, int rotation);

class AndroidShare {
 public:
  using Render = std::function<tapline::video::ImagePtr()>;

  AndroidShare(ShareSettings s, Render render);
  ~AndroidShare();

  // Listens on loopback; the offer names the port it got.
  base::Status start();
  // The line the app leaves at the board while it offers its screen, else empty.
  std::string offerLine();
  // "end [REASON]", "start", "rotate N", "state" (answers as the board does).
  std::string command(std::string_view args);
  int rotation() const { return rotation_.load(); }
  // The screen as it shows now (turned).
  tapline::video::ImagePtr shown() const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool handshake(const std::shared_ptr<proto::ByteStream>& rw,
                 std::shared_ptr<proto::ScreenSession>* out);
  void stream(const std::shared_ptr<proto::ByteStream>& rw,
              const std::shared_ptr<proto::ScreenSession>& sess, int fd);

  const ShareSettings settings_;
  const Render render_;
  std::atomic<int> rotation_;
  std::atomic<bool> stopping_{false};
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  proto::Fixed<16> key_{};       // guarded by mu_; the key the app holds now
  proto::Fixed<16> staleKey_{};  // guarded by mu_; an earlier one
  bool sharing_ = true;          // guarded by mu_; the user started sharing
  std::string endNow_;           // guarded by mu_; an end asked for by command
  int liveFd_ = -1;              // guarded by mu_
  int frames_ = 0;               // guarded by mu_; frames sent in the current share
  int shares_ = 0;               // guarded by mu_; shares that passed the handshake
};

// The Android phone as the board's phone: pen commands go to the drawn phone, the
// screen goes out through the share. "sim share ..." reaches the share, "sim png"
// writes the screen as shown, and the events of "sim state"/"sim events" also say
// where each landed on the shown screen ("sx", "sy").
class AndroidPhone final : public PhoneCommands {
 public:
  AndroidPhone(sim::PhoneOptions opts, ShareSettings share);
  base::Status start() { return share_.start(); }
  std::string offerLine() { return share_.offerLine(); }

  std::string command(std::string_view text) override { return drawn_.command(text); }
  base::Json screenStatus() const override;
  std::string simCommand(std::string_view args) override;

 private:
  std::string withShownEvents(const std::string& reply);

  DrawnPhone drawn_;
  AndroidShare share_;
};

}  // namespace sim::board
