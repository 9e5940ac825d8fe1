#pragma once
// Hearing the phone: the board forwards the phone's AAC-ELD sound as numbered
// records; they are cut into segments of at most 30 s, wrapped in an FLV file that
// ffmpeg can read, and transcribed on this computer. The recent-items list keeps
// what was heard for a minute so that an agent can ask "what did the phone say?".
//
// Everything here is pure except Local, which runs ffmpeg and whisper.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"

namespace tapline::audio {

using Time = std::chrono::system_clock::time_point;

// Record layout (little-endian): seq u16, flags u8, 8 unused bytes, one AAC frame.
inline constexpr size_t kHeaderSize = 11;
inline constexpr uint8_t kFlagValid = 0x80;  // records without it are not for us
inline constexpr uint8_t kFlagNew = 0x01;    // a new segment starts with this record
inline constexpr uint8_t kFlagEnd = 0x02;    // the segment ends here; no audio data

// AAC-ELD as the phone sends it.
inline constexpr int kSampleRate = 44100;
inline constexpr int kFrameSamples = 480;

inline constexpr auto kMaxSegment = std::chrono::seconds(30);   // longer sound is cut
inline constexpr auto kKeepHeard = std::chrono::seconds(60);    // after an item ends
inline constexpr auto kBlockWindow = std::chrono::seconds(30);  // what Block reports
inline constexpr size_t kMaxQuoted = 400;                       // bytes of text per line

inline constexpr double kSilentDb = -160;  // the level of no signal at all
inline constexpr double kQuietDb = -50;    // below this a segment is not transcribed

struct Record {
  uint16_t Seq = 0;
  uint8_t Flags = 0;
  std::string_view Frame;  // empty for an end record; points into the payload
  bool starts() const { return Flags & kFlagNew; }
  bool ends() const { return Flags & kFlagEnd; }
};

// A record payload, or nothing when it is to be ignored (no valid flag, too
// short, or neither an end mark nor any audio).
std::optional<Record> ParseRecord(std::string_view payload);

struct Segment {
  Time Start{};
  Time End{};
  std::vector<std::string> Frames;
  int Gaps = 0;  // places where records were lost
};

// Cuts the record stream into segments. Not locked: the owner serialises Add.
class Segmenter {
 public:
  struct Outcome {
    std::vector<Segment> Closed;  // finished segments, oldest first
    std::optional<Time> Opened;   // start of a segment opened by this record
  };

  Outcome Add(Time now, const Record& r, bool lost);
  // Parses payload first; an ignored record changes nothing.
  Outcome Add(Time now, std::string_view payload, bool lost);

  // The stream stopped without an end mark (the session ended): closes the current
  // segment.
  Outcome Flush(Time now);

  const std::optional<Segment>& current() const { return cur_; }

 private:
  void close(Time now, Outcome& out);

  std::optional<uint16_t> prevSeq_;
  std::optional<Segment> cur_;
};

// One item of the recent list. End stays Time{} while the segment is recorded.
struct Heard {
  Time Start{};
  Time End{};
  std::string Text;
  bool Final = false;
  bool ended() const { return End != Time{}; }
};

// What was heard lately, oldest first; items are found by their Start time.
class Recent {
 public:
  // A new segment began at t: adds an item unless the newest has not ended.
  void Begin(Time t);
  void SetEnd(Time start, Time end);
  // Transcription finished (text may be empty: no words).
  void Finish(Time start, std::string text);
  // Adds a finished item (the phone's own lines).
  void Add(Heard h);
  std::vector<Heard> Items(Time now);

 private:
  void prune(Time now);
  Heard* find(Time start);

  std::mutex mu_;
  std::vector<Heard> items_;  // guarded by mu_
};

// The report text for items, or "" when none is recent enough.
std::string Block(Time now, const std::vector<Heard>& items, std::string_view source);

// An FLV file of AAC-ELD frames (44.1 kHz stereo, 480 samples each).
std::string FLV(const std::vector<std::string>& frames);
// A 16-bit mono PCM WAV file.
std::string WAV(std::string_view pcm, int rate);
// Loudness of 16-bit little-endian PCM in dB relative to full scale.
double Level(std::string_view pcm);
// Language code of a locale or language tag: "zh-Hans" → "zh", "en_US.UTF-8" → "en".
std::string Lang(std::string_view text);

// Runs a program to completion; replaceable for tests.
using RunFn = std::function<base::Result<base::proc::Output>(
    const base::Context&, const std::string& path, const std::vector<std::string>& args)>;

inline constexpr auto kProgramLimit = std::chrono::seconds(60);

struct Local {
  std::string FFmpeg;
  std::string Whisper;
  std::string Model;
  std::string Second;  // second language code, may be empty
  RunFn Run;           // empty: run the program for real

  // The words of a segment; "" for no frames or silence.
  base::Result<std::string> Transcribe(const base::Context& ctx, const Segment& seg) const;
  // What is missing to transcribe, as one sentence.
  base::Status Check() const;

 private:
  struct Pass {
    std::string language;
    std::string text;
  };
  base::Result<Pass> whisper(const base::Context& ctx, const std::string& folder,
                             const std::string& wav, const std::string& language) const;
  base::Result<base::proc::Output> run(const base::Context& ctx, const std::string& path,
                                       const std::vector<std::string>& args) const;
};

// The whisper.cpp program on the search path, or "".
std::string FindWhisper();

}  // namespace tapline::audio
