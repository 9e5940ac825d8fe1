#pragma once
// The phone's sound as the board forwards it: a clip of AAC-ELD access units,
// played as numbered audio records once raw sound is asked for over Wi-Fi.
//
// Clip file: repeated [u16 little-endian length][that many bytes], one access unit
// each (44.1 kHz stereo, 480 samples), as tapline-eldclip writes it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace sim::board {

class Board;

inline constexpr int kAudioRate = 44100;
inline constexpr int kAudioFrameSamples = 480;

struct AudioSettings {
  std::string clipFile;   // empty: the phone plays nothing
  double speed = 1;       // multiple of real time; 0: as fast as the link takes it
  int dropRecord = 0;     // this record of each play (1 = the first) is lost on the way
  uint16_t firstSeq = 0;  // where the sequence numbers start (they wrap at 65535)
};

base::Result<std::vector<std::string>> readClip(const std::string& path);
// One record: seq, flags, a 32-bit sample count, 4 unused bytes, the frame.
std::string audioRecord(uint16_t seq, uint8_t flags, uint32_t samples, std::string_view frame);

// Plays the clip once per request: a record flagged as a new segment, the rest,
// then an end record.
class AudioPlayer {
 public:
  AudioPlayer(Board& board, AudioSettings settings, std::vector<std::string> frames);
  ~AudioPlayer();

  // on: play the clip unless it is playing; off: stop.
  void set(bool on);

 private:
  void loop();
  void play();
  bool waitUntil(std::chrono::steady_clock::time_point t);  // false: stopped or switched off

  Board& board_;
  const AudioSettings settings_;
  const std::vector<std::string> frames_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;  // guarded by mu_; a play is asked for or running
  bool quit_ = false;    // guarded by mu_
  uint16_t seq_;         // used by the player thread only
  std::thread thread_;
};

}  // namespace sim::board
