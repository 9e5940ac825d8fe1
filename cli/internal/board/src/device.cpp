// The connection as the pointer model sees it: board commands through Send (key
// and text commands spaced by the key lock), the frame state as its screen, and
// one model per phone identity the board reports.

#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "tapline/board/conn.h"
#include "tapline/daemon/log.h"
#include "tapline/board/phone.h"
#include "tapline/pointer/frame_screen.h"

namespace tapline::board {

using daemon::logLine;

namespace {

constexpr auto kPaceLimit = std::chrono::seconds(10);
constexpr const char* kNoScreenSize = "screen size unknown (no video yet): take a screenshot first";

int statusNumber(const base::Json& status, const char* key) {
  auto it = status.find(key);
  if (it == status.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return v >= 1 && v <= 1e6 ? static_cast<int>(v) : 0;
}

class ConnDevice : public pointer::Device {
 public:
  explicit ConnDevice(Conn& c) : c_(c) {}
  int Links() override { return c_.Links(); }
  // sendPaced bounds each command to 15 s, spaces key/type commands and notes
  // successful moves for stall detection.
  base::Status Send(const base::Context& ctx, const std::string& command) override {
    return c_.sendPaced(ctx, command);
  }

 private:
  Conn& c_;  // the Conn owns the pointer that owns this adapter
};

}  // namespace

std::shared_ptr<pointer::Device> Conn::device() {
  return std::make_shared<ConnDevice>(*this);
}

pointer::PenState Conn::pen() {
  std::lock_guard lk(mu_);
  // Only a board that reports the absolute pen has one, whatever TAPLINE_SCREEN says.
  auto abs = status_.find("abs");
  if (!androidLocked() || abs == status_.end() || !abs->is_number() || abs->get<double>() != 1)
    return {};
  return {share_ ? share_->rot.load() : 0, shareMode_ != "mouse"};
}

bool Conn::android() {
  std::lock_guard lk(mu_);
  return androidLocked();
}

// TAPLINE_SCREEN decides when it names a screen kind; otherwise the board's
// status "abs" 1 (an absolute pen) means an Android phone.
bool Conn::androidLocked() {
  const char* forced = std::getenv("TAPLINE_SCREEN");
  std::string screen = forced ? forced : "";
  if (screen == "android") return true;
  if (screen == "airplay") return false;
  auto abs = status_.find("abs");
  return abs != status_.end() && abs->is_number() && abs->get<double>() == 1;
}

int Conn::boardPace() {
  std::lock_guard lk(mu_);
  return pace_;
}

void Conn::askPace() {
  auto reply = Send(base::Context::background().withTimeout(kPaceLimit), "pace");
  std::lock_guard lk(mu_);
  if (!reply.ok()) {
    if (reply.error().is(base::ErrorKind::kUnknownCommand))
      pace_ = 1;  // a board without pacing
    else
      paceAsked_ = false;  // ask again on the next use
    return;
  }
  auto n = base::parseInt(base::trimSpace(*reply));
  if (n && *n > 0 && *n <= INT32_MAX) pace_ = static_cast<int>(*n);
}

void Conn::forgetPointer() {
  std::lock_guard lk(mu_);
  if (pointer_) pointer_->forget();
}

std::shared_ptr<pointer::Pointer> Conn::pointer(const std::string& home) {
  std::shared_ptr<pointer::Pointer> p;
  bool ask = false;
  {
    std::lock_guard lk(mu_);
    std::string phone;
    if (auto src = status_.find("src"); src != status_.end() && src->is_string())
      phone = src->get<std::string>();
    bool keep = pointer_ && (phone.empty() || phone == pointerPhone_);
    if (!keep) {
      auto old = pointer_;
      std::string boardFile = pointer::calibrationFile(home, ID, "");
      std::string file = pointer::calibrationFile(home, ID, phone);
      auto fresh =
          pointer::Pointer::New(device(), std::make_shared<pointer::FrameScreen>(*frames_), file);
      fresh->Phone = phone;
      std::string id = ID;
      fresh->Log = [id](const std::string& m) { logLine(id + ": " + m); };
      fresh->BoardPace = [this] { return boardPace(); };
      fresh->Pen = [this] { return pen(); };
      fresh->Android = [this] { return android(); };
      if (!phone.empty() && !fresh->Span) {
        if (old && old->Phone.empty() && old->Span) {
          // The board's model was made on this phone: it moves to the phone's file.
          old->TakeOver(file, phone, boardFile);
          fresh = old;
        } else {
          fresh->Adopt(boardFile);
        }
      }
      if (old && !old->Phone.empty() && old->Phone != phone)
        logLine(ID + ": pointer: the phone changed from " + old->Phone + " to " + phone +
                ": using its own calibration");
      pointer_ = fresh;
      pointerPhone_ = phone;
    }
    p = pointer_;
    if (p->Span && !paceAsked_) {
      paceAsked_ = true;
      ask = true;
    }
  }
  if (ask) (void)tasks_.start([self = shared_from_this()] { self->askPace(); });
  return p;
}

base::Result<pointer::Size> Conn::size() {
  if (auto f = frames().Frame(); f && f->width > 0 && f->height > 0)
    return pointer::Size{f->width, f->height};
  auto status = Status().first;
  int w = statusNumber(status, "w"), h = statusNumber(status, "h");
  if (w > 0 && h > 0) return pointer::Size{w, h};
  return base::Error(kNoScreenSize);
}

}  // namespace tapline::board
