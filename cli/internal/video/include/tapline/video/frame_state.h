#pragma once
// The phone's screen as the daemon sees it: the latest decoded frame with its
// capture, update and change times, the waits built on them, and the H.264
// buffers for live viewers. One per board connection (owned by `Conn`).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "tapline/video/chunk.h"
#include "tapline/video/decoder.h"
#include "tapline/video/image.h"

namespace tapline::video {

using SysClock = std::chrono::system_clock;
using SysTime = SysClock::time_point;  // the zero value means "never / not known"

// Group of pictures kept for viewers that join mid-stream.
inline constexpr size_t kMaxGop = 600;
// Default queue sizes of viewers: units for H.264, pictures for MJPEG.
inline constexpr size_t kUnitSubQueue = 256;
inline constexpr size_t kFrameSubQueue = 4;
// A pointer move this long ago with no frame since means the video stalled.
inline constexpr auto kStallAfter = std::chrono::seconds(4);

// What the connection knows about the mirrored video beyond the frames.
struct Mirror {
  bool android = false;    // the phone is an Android phone (its share never stalls)
  bool shareUp = false;    // the Android screen share is up
  bool streaming = false;  // board status "ap" is "streaming"
  SysTime airplayAt{};     // when the board last received mirrored video
  SysTime lastMove{};      // when the last "move ..." or "home" succeeded
};

// Ties to the connection, so that the frame state can be tested alone. Hooks are
// never called with the frame state's lock held, so they may take the
// connection's lock.
struct FrameHooks {
  std::string id;                               // board ID, prefixes log lines
  std::function<void(const std::string&)> log;  // one daemon.log line
  std::function<Mirror()> mirror;
  // The decoder was restarted and waits for a key frame: ask the board for one
  // now rather than until it happens to send one. Called on the session
  // reader, so it must not wait for the board's answer.
  std::function<void()> wantKeyFrame;
};

using WakeSignal = std::shared_ptr<base::Chan<char>>;

struct FrameTimes {
  SysTime captured{}, updated{}, changed{};
  WakeSignal wake;  // closed the next time the frame state advances
};

using UnitQueue = std::shared_ptr<base::Chan<AUPtr>>;
using FrameQueue = std::shared_ptr<base::Chan<ImagePtr>>;

// A live H.264 viewer's queue with what it needs to start at the last key frame.
struct UnitSubscription {
  UnitQueue queue;
  std::string config;      // latest parameter sets, empty when none yet
  std::vector<AUPtr> gop;  // key frame first
};

class FrameState {
 public:
  // ffmpegPath: the decoder program (FFmpeg()); empty = no decoding.
  FrameState(FrameHooks hooks, std::string ffmpegPath);
  ~FrameState();
  FrameState(const FrameState&) = delete;
  FrameState& operator=(const FrameState&) = delete;

  // A new session attached: wait for a key frame again, stop the decoder, learn
  // the board's clock afresh.
  void newSession();
  // The session ended: stop the decoder (the frame and its times stay).
  void endSession();
  // The board says the phone mirrors: start the decoder now, so that starting the
  // program overlaps the wait for the stream's first key frame instead of
  // following it. The decoder is given nothing before that key frame.
  void prepareDecoder();

  // Video handler, on the session reader: never waits for decoders or viewers.
  void onVideo(std::string_view chunk, bool gap);
  // A board's uptime from its status: keeps the smallest local-minus-board
  // offset, the sample with the least transport delay. An uptime lower than the
  // last one means the board restarted: the offset starts afresh.
  void learnClock(uint32_t boardMs);

  // The decoder's callback. A board stamp names a whole millisecond, cut down, so
  // the frame is taken as captured at that millisecond's end: a capture time that
  // ran early would make the frame that shows a move look older than the move.
  void onFrame(ImagePtr img, uint32_t boardTS);
  // Stores a frame captured at the given local time (also the Android share's way in).
  void setFrame(ImagePtr img, SysTime captured);
  // The phone says its screen is unchanged as of captured: the frame counts as
  // fresh up to then, but not as changed. Ignored without a frame or when not
  // later than the frame's capture time; true when it took effect.
  bool tick(SysTime captured);

  ImagePtr Frame() const;
  FrameTimes times() const;
  // The frame once one captured after moment exists; nothing at the limit or
  // when ctx ends. A zero moment takes any frame.
  ImagePtr Fresh(const base::Context& ctx, SysTime moment, base::Duration limit);
  // Returns once the screen has not changed for quiet (plus the decode latency,
  // at most 1 s), never before minWait, at the latest after maxWait.
  void Settled(const base::Context& ctx, base::Duration quiet, base::Duration minWait,
               base::Duration maxWait);
  // How long the mirrored video has been silent although the pointer moved at
  // moment, and whether that counts as a stall.
  std::pair<base::Duration, bool> stalled(SysTime moment);
  std::pair<base::Duration, bool> stalledNow();
  // How long after a move silence counts as a stall (kStallAfter unless a test
  // shortens it).
  void setStallAfter(base::Duration after);
  // Mirroring is up and a frame exists.
  bool Live();

  UnitSubscription subscribeUnits(size_t capacity = kUnitSubQueue);
  void unsubscribeUnits(const UnitQueue& q);
  FrameQueue subscribeFrames(size_t capacity = kFrameSubQueue);
  void unsubscribeFrames(const FrameQueue& q);

  std::string ffmpeg() const;
  std::string config() const;
  std::vector<AUPtr> gop() const;
  uint64_t gaps() const;
  // Local Unix microseconds minus board milliseconds (as microseconds).
  std::optional<int64_t> offset() const;
  uint64_t frameHash() const;
  // The running decoder's process id (0 = none), for diagnostics and tests.
  pid_t decoderPid() const;

 private:
  using Decoders = std::vector<std::unique_ptr<Decoder>>;

  void keepUnit(const AUPtr& unit);
  // True when the decoder was given up and a key frame is needed.
  bool feedDecoder(const AUPtr& unit, std::vector<std::string>& logs);
  base::Result<std::unique_ptr<Decoder>> newDecoder();
  bool startDecoder(std::vector<std::string>& logs);
  void retireDecoder();
  Decoders reapFinished();
  void emit(const std::vector<std::string>& logs) const;
  void learnClockLocked(int64_t candidate);

  FrameHooks hooks_;

  mutable std::mutex mu_;  // guards every field below
  Reassembler re_;
  std::unique_ptr<Decoder> dec_;
  bool decoderOpened_ = false;  // dec_ has been given a key frame or configuration
  bool prepared_ = false;       // this session's decoder was started ahead of the stream
  Decoders retired_;            // closed decoders whose threads may still be finishing
  std::string ffmpeg_;
  ImagePtr frame_;
  uint64_t frameHash_ = 0;  // XXH3-64 of the pixels, compared only with the next frame's
  SysTime captured_{}, updated_{}, changed_{};
  std::string config_;
  std::vector<AUPtr> gop_;
  std::set<UnitQueue> subs_;
  std::set<FrameQueue> frameSubs_;
  WakeSignal wake_;
  std::optional<int64_t> offset_;  // local Unix µs minus board ms × 1000
  base::Duration stallAfter_ = kStallAfter;
  std::optional<uint32_t> lastUp_;  // the board's last reported uptime this session
};

}  // namespace tapline::video
