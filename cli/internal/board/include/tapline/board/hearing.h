#pragma once
// Hearing on one board connection: audio records are cut into segments under a
// lock on the session reader's thread, and one background transcriber per
// connection turns them into words when transcribing on this computer is wanted.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "tapline/audio/audio.h"

namespace tapline::board {

// Segments waiting for the transcriber; more are dropped (as sound without words)
// rather than delay the reader.
inline constexpr size_t kHearingQueue = 4;
// Where the user places the whisper.cpp model, under the agent home.
inline constexpr const char* kModelFile = "whisper/ggml-base.bin";

// The settings for transcribing here, or none when listening is off or the phone
// app transcribes.
using LocalFn = std::function<std::optional<audio::Local>()>;

class Hearing {
 public:
  // id names the board in log lines.
  Hearing(std::string id, LocalFn local);
  // Stops the transcriber (a running transcription is cancelled).
  ~Hearing();
  Hearing(const Hearing&) = delete;
  Hearing& operator=(const Hearing&) = delete;

  // Starts the background transcriber; once.
  void start();
  // Cancels the current transcription and ends the transcriber. Idempotent.
  void stop();

  // Every audio record of the connection, with the session's loss flag.
  void onAudio(std::string_view payload, bool lost,
               audio::Time now = std::chrono::system_clock::now());
  // The session ended: sound cut off without an end mark is a finished segment,
  // not one "still being recorded" for ever.
  void sessionEnded(audio::Time now = std::chrono::system_clock::now());
  // Raw audio is wanted from the board: transcribing here is set up.
  bool rawWanted() const;
  // What was heard lately, oldest first.
  std::vector<audio::Heard> Items(audio::Time now) { return recent_.Items(now); }

 private:
  void transcriber();
  // Closed segments to the queue, a new one to the recent list.
  void handOn(audio::Segmenter::Outcome& out);
  void transcribe(const audio::Segment& seg);

  const std::string id_;
  const LocalFn local_;
  std::mutex mu_;
  audio::Segmenter segmenter_;  // guarded by mu_
  audio::Recent recent_;        // has its own lock
  base::Chan<audio::Segment> queue_{kHearingQueue};
  base::Context quit_ = base::Context::background().withCancel();
  std::once_flag started_;
  std::thread worker_;  // set once by start, joined by stop
  std::mutex stopMu_;   // one stop at a time; guards worker_ joining
};

// The whisper.cpp model's path in the agent home.
std::string modelPath(const std::string& home);
// The language besides English this computer's user prefers, or "".
std::string systemSecond();
// The language code of text when it is one (letters only, "zh-Hans" → "zh"), else
// "": the code ends up in program arguments and file names.
std::string langCode(std::string_view text);

}  // namespace tapline::board
