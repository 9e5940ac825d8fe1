#pragma once
// One running ffmpeg that turns the raw H.264 stream into BMP pictures.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "tapline/video/chunk.h"
#include "tapline/video/image.h"

namespace tapline::video {

inline constexpr const char* kFFmpegMissing =
    "ffmpeg not found: install it (brew install ffmpeg, apt install ffmpeg, winget install ffmpeg)";

// The decoder program: "ffmpeg" on the search path, else the usual install places.
base::Result<std::string> FFmpeg();

// The decoder's arguments, tuned for latency: tiny probe, no analysis delay, one
// thread, pass-through timing, flushed output.
const std::vector<std::string>& decoderArgs();

// Units queued for the decoder before it counts as fallen behind.
inline constexpr size_t kDecoderQueue = 8192;
// Timestamps kept for the pictures still inside the decoder.
inline constexpr size_t kTimestampFifo = 30;
// Written after every unit: an access unit delimiter makes ffmpeg emit the
// picture at once instead of waiting for the start of the next unit.
inline constexpr std::string_view kAccessUnitDelimiter{"\x00\x00\x00\x01\x09\xf0", 6};

class Decoder {
 public:
  // Called on the decoder's reader thread for every decoded picture, with the
  // board timestamp of the unit it came from (0 when unknown).
  using FrameFn = std::function<void(ImagePtr, uint32_t)>;

  static base::Result<std::unique_ptr<Decoder>> NewDecoder(const std::string& path, FrameFn onFrame);

  // Closes and waits for the threads; the frame callback is not called afterwards.
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Offers a unit without waiting: false when the queue is full or the decoder ended.
  bool Write(AUPtr unit);
  // True once the process has ended and its output is read.
  bool Done() const;
  // Waits up to d for Done.
  bool waitDone(base::Duration d) const;
  // Why it ended (nothing while running, or after a clean exit).
  std::optional<base::Error> Err() const;
  // Stops feeding and kills the process; never blocks; a second call does nothing.
  void Close();

  pid_t pid() const { return pid_; }

 private:
  Decoder() : queue_(kDecoderQueue) {}
  void writeLoop();
  void readLoop();
  void stderrLoop();
  void killProcess();

  std::unique_ptr<base::proc::Child> cmd_;
  pid_t pid_ = -1;
  FrameFn onFrame_;
  base::Chan<AUPtr> queue_;

  std::mutex mu_;                // guards ts_
  std::deque<uint32_t> ts_;      // board timestamps of units written, oldest first

  mutable std::mutex endMu_;     // guards everything below
  mutable std::condition_variable endCv_;
  std::string stderr_;
  bool stderrDone_ = false;
  bool done_ = false;
  bool reaped_ = false;
  std::optional<base::Error> err_;

  std::thread writer_, reader_, errReader_;
};

}  // namespace tapline::video
