#include "tapline/video/frame_state.h"

#include <algorithm>

namespace tapline::video {

namespace {

// In microseconds: whole host milliseconds would add a cut of up to a
// millisecond of their own to the board's.
int64_t unixMicros(SysTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

int64_t boardMicros(uint32_t boardMs) {
  return static_cast<int64_t>(boardMs) * 1000;
}

// A board stamp T covers T.000 to T.999 ms of the board's clock.
constexpr int64_t kStampSpanMicros = 999;

WakeSignal newWake() {
  return std::make_shared<base::Chan<char>>(1);
}

bool isSet(SysTime t) {
  return t != SysTime{};
}

}  // namespace

FrameState::FrameState(FrameHooks hooks, std::string ffmpegPath)
    : hooks_(std::move(hooks)), ffmpeg_(std::move(ffmpegPath)), wake_(newWake()) {
  if (!hooks_.log) hooks_.log = [](const std::string&) {};
  if (!hooks_.mirror) hooks_.mirror = [] { return Mirror{}; };
  if (!hooks_.wantKeyFrame) hooks_.wantKeyFrame = [] {};
}

FrameState::~FrameState() {
  Decoders all;
  {
    std::lock_guard lk(mu_);
    retireDecoder();
    all.swap(retired_);
  }
  // Destroyed outside the lock: a decoder's reader may be waiting for it in onFrame.
  all.clear();
}

void FrameState::emit(const std::vector<std::string>& logs) const {
  for (const auto& line : logs) hooks_.log(line);
}

// Caller holds mu_.
void FrameState::retireDecoder() {
  decoderOpened_ = false;
  if (!dec_) return;
  dec_->Close();
  retired_.push_back(std::move(dec_));
}

// Caller holds mu_. Hands back the closed decoders that have finished, to be
// destroyed (joined) after the lock is released.
FrameState::Decoders FrameState::reapFinished() {
  Decoders done;
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->Done()) {
      done.push_back(std::move(*it));
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

void FrameState::newSession() {
  Decoders finished;
  {
    std::lock_guard lk(mu_);
    re_ = NewReassembler();
    prepared_ = false;
    // The board may have restarted in between, and its clock with it.
    offset_.reset();
    lastUp_.reset();
    retireDecoder();
    finished = reapFinished();
  }
}

void FrameState::endSession() {
  Decoders finished;
  {
    std::lock_guard lk(mu_);
    retireDecoder();
    finished = reapFinished();
  }
}

void FrameState::prepareDecoder() {
  std::lock_guard lk(mu_);
  // Once per session, and a start that fails here is not final: the first key
  // frame tries again and reports the failure as it always has.
  if (dec_ || ffmpeg_.empty() || prepared_) return;
  prepared_ = true;
  if (auto started = newDecoder(); started.ok()) {
    dec_ = std::move(*started);
    decoderOpened_ = false;
  }
}

void FrameState::learnClockLocked(int64_t candidate) {
  if (!offset_ || candidate < *offset_) offset_ = candidate;
}

void FrameState::learnClock(uint32_t boardMs) {
  int64_t candidate = unixMicros(SysClock::now()) - boardMicros(boardMs);
  std::lock_guard lk(mu_);
  // An uptime that went back: the board restarted (or its clock wrapped), and an
  // offset learnt from the old clock would make every new frame look old.
  if (lastUp_ && boardMs < *lastUp_) offset_.reset();
  lastUp_ = boardMs;
  learnClockLocked(candidate);
}

void FrameState::onVideo(std::string_view chunk, bool gap) {
  std::vector<std::string> logs;
  Decoders finished;
  bool restarted = false;
  {
    std::lock_guard lk(mu_);
    if (gap) re_.Lost();
    if (chunk.size() > 6 && (static_cast<uint8_t>(chunk[2]) & kFlagStart)) {
      uint32_t ts = 0;
      for (int i = 0; i < 4; i++)
        ts |= static_cast<uint32_t>(static_cast<uint8_t>(chunk[3 + i])) << (8 * i);
      learnClockLocked(unixMicros(SysClock::now()) - boardMicros(ts));
    }
    auto done = re_.Feed(chunk);
    if (done) {
      auto unit = std::make_shared<const AU>(std::move(*done));
      keepUnit(unit);
      for (const auto& q : subs_) q->trySend(unit);  // a full viewer misses it
      restarted = feedDecoder(unit, logs);
    }
    finished = reapFinished();
  }
  emit(logs);
  if (restarted) hooks_.wantKeyFrame();
}

// Caller holds mu_.
void FrameState::keepUnit(const AUPtr& unit) {
  if (unit->config()) {
    config_ = unit->Data;
  } else if (unit->key()) {
    gop_.assign(1, unit);
  } else if (!gop_.empty() && gop_.size() < kMaxGop) {
    gop_.push_back(unit);
  }
}

// Caller holds mu_.
// Caller holds mu_.
base::Result<std::unique_ptr<Decoder>> FrameState::newDecoder() {
  return Decoder::NewDecoder(ffmpeg_,
                             [this](ImagePtr img, uint32_t ts) { onFrame(std::move(img), ts); });
}

// Caller holds mu_. False when the program could not be started.
bool FrameState::startDecoder(std::vector<std::string>& logs) {
  auto started = newDecoder();
  if (!started.ok()) {
    logs.push_back(hooks_.id + ": decoder: " + started.error().message());
    ffmpeg_.clear();  // not retried for this connection
    return false;
  }
  dec_ = std::move(*started);
  decoderOpened_ = false;
  return true;
}

// Caller holds mu_.
bool FrameState::feedDecoder(const AUPtr& unit, std::vector<std::string>& logs) {
  bool opens = unit->key() || unit->config();
  if (!dec_ && !ffmpeg_.empty() && opens && !startDecoder(logs)) return false;
  if (!dec_) return false;
  if (!decoderOpened_) {
    if (!opens) return false;  // nothing decodes before a key frame
    decoderOpened_ = true;
    if (!unit->config() && !config_.empty())
      dec_->Write(std::make_shared<const AU>(AU{kFlagConfig, 0, config_}));
  }
  if (dec_->Write(unit)) return false;

  auto why = dec_->Err();
  std::string reason = why ? why->message() : (dec_->Done() ? "exited" : "queue full");
  logs.push_back(hooks_.id + ": decoder fell behind or stopped (" + reason +
                 "); restarting at the next IDR");
  retireDecoder();
  re_.Lost();
  return true;
}

void FrameState::onFrame(ImagePtr img, uint32_t boardTS) {
  SysTime captured = SysClock::now();
  {
    std::lock_guard lk(mu_);
    if (offset_ && boardTS != 0) {
      auto stamped =
          SysTime(std::chrono::microseconds(*offset_ + boardMicros(boardTS) + kStampSpanMicros));
      captured = std::min(captured, stamped);
    }
  }
  setFrame(std::move(img), captured);
}

void FrameState::setFrame(ImagePtr img, SysTime captured) {
  uint64_t hash = img ? video::frameHash(img->pix.data(), img->pix.size()) : kNoFrameHash;
  std::lock_guard lk(mu_);
  SysTime now = SysClock::now();
  updated_ = now;
  captured_ = captured;
  if (!frame_ || hash != frameHash_) changed_ = now;
  frame_ = img;
  frameHash_ = hash;
  for (const auto& q : frameSubs_) q->trySend(img);
  wake_->close();
  wake_ = newWake();
}

bool FrameState::tick(SysTime captured) {
  std::lock_guard lk(mu_);
  if (!frame_ || captured <= captured_) return false;
  captured_ = captured;
  updated_ = SysClock::now();
  wake_->close();
  wake_ = newWake();
  return true;
}

ImagePtr FrameState::Frame() const {
  std::lock_guard lk(mu_);
  return frame_;
}

FrameTimes FrameState::times() const {
  std::lock_guard lk(mu_);
  return FrameTimes{captured_, updated_, changed_, wake_};
}

ImagePtr FrameState::Fresh(const base::Context& ctx, SysTime moment, base::Duration limit) {
  base::Context until = ctx.withTimeout(limit);
  for (;;) {
    WakeSignal wake;
    {
      std::lock_guard lk(mu_);
      if (frame_ && captured_ > moment) return frame_;
      wake = wake_;
    }
    if (until.done()) return nullptr;
    wake->recv(until);
  }
}

void FrameState::Settled(const base::Context& ctx, base::Duration quiet, base::Duration minWait,
                         base::Duration maxWait) {
  auto start = base::Clock::now();
  if (!ctx.sleep(minWait)) return;
  constexpr base::Duration kMaxLatency = std::chrono::seconds(1);
  // Sleeps until the screen would have been quiet long enough, then looks again:
  // a change in between starts the quiet over.
  constexpr base::Duration kLeastSleep = std::chrono::milliseconds(1);
  for (;;) {
    base::Duration left = maxWait - (base::Clock::now() - start);
    if (left <= base::Duration::zero()) return;
    base::Duration sinceChange, latency;
    {
      std::lock_guard lk(mu_);
      auto now = SysClock::now();
      latency = std::clamp<base::Duration>(
          std::chrono::duration_cast<base::Duration>(updated_ - captured_), base::Duration::zero(),
          kMaxLatency);
      sinceChange = std::chrono::duration_cast<base::Duration>(now - changed_);
    }
    base::Duration toQuiet = quiet + latency - sinceChange;
    if (toQuiet <= base::Duration::zero()) return;
    if (!ctx.sleep(std::max(std::min(toQuiet, left), kLeastSleep))) return;
  }
}

std::pair<base::Duration, bool> FrameState::stalled(SysTime moment) {
  Mirror m = hooks_.mirror();
  if (m.android) return {base::Duration::zero(), false};
  std::lock_guard lk(mu_);
  auto now = SysClock::now();
  bool stall = isSet(moment) && isSet(m.airplayAt) && now - moment >= stallAfter_ && m.streaming &&
               m.airplayAt < moment && !(captured_ > moment);
  if (!stall) return {base::Duration::zero(), false};
  return {std::chrono::duration_cast<base::Duration>(now - m.airplayAt), true};
}

void FrameState::setStallAfter(base::Duration after) {
  std::lock_guard lk(mu_);
  stallAfter_ = after;
}

std::pair<base::Duration, bool> FrameState::stalledNow() {
  return stalled(hooks_.mirror().lastMove);
}

bool FrameState::Live() {
  Mirror m = hooks_.mirror();
  std::lock_guard lk(mu_);
  if (!frame_) return false;
  return m.android ? m.shareUp : m.streaming;
}

UnitSubscription FrameState::subscribeUnits(size_t capacity) {
  auto q = std::make_shared<base::Chan<AUPtr>>(capacity);
  std::lock_guard lk(mu_);
  subs_.insert(q);
  return UnitSubscription{q, config_, gop_};
}

void FrameState::unsubscribeUnits(const UnitQueue& q) {
  std::lock_guard lk(mu_);
  subs_.erase(q);
}

FrameQueue FrameState::subscribeFrames(size_t capacity) {
  auto q = std::make_shared<base::Chan<ImagePtr>>(capacity);
  std::lock_guard lk(mu_);
  frameSubs_.insert(q);
  return q;
}

void FrameState::unsubscribeFrames(const FrameQueue& q) {
  std::lock_guard lk(mu_);
  frameSubs_.erase(q);
}

std::string FrameState::ffmpeg() const {
  std::lock_guard lk(mu_);
  return ffmpeg_;
}

std::string FrameState::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

std::vector<AUPtr> FrameState::gop() const {
  std::lock_guard lk(mu_);
  return gop_;
}

uint64_t FrameState::gaps() const {
  std::lock_guard lk(mu_);
  return re_.Gaps();
}

std::optional<int64_t> FrameState::offset() const {
  std::lock_guard lk(mu_);
  return offset_;
}

uint64_t FrameState::frameHash() const {
  std::lock_guard lk(mu_);
  return frameHash_;
}

pid_t FrameState::decoderPid() const {
  std::lock_guard lk(mu_);
  return dec_ ? dec_->pid() : 0;
}

}  // namespace tapline::video
