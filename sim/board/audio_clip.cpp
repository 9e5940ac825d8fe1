/*
 * Loads a clip file into access units and plays them as numbered records through the board from a
 * thread of its own. readClip supplies the frames. set() only changes a flag under mu_ and wakes
 * the thread, which runs play() once for a request and checks the flags before each frame. The
 * sequence number lives across plays, while the sample count starts at zero in each play.
 */
#include "audio_clip.h"

#include "base/files.h"
#include "board.h"

namespace sim::board {

namespace {

constexpr uint8_t kValid = 0x80, kNew = 0x01, kEnd = 0x02;

// The lowest byte goes first: 480 in four bytes becomes E0 01 00 00.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace

base::Result<std::vector<std::string>> readClip(const std::string& path) {
  TRY(auto bytes, base::readFile(path));
  std::vector<std::string> frames;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) return base::Error("audio clip " + path + ": cut short");
    size_t n = static_cast<uint8_t>(bytes[at]) |
               static_cast<size_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
    at += 2;
    // A zero length is refused like one that runs past the end; the error names the offset of the
    // length field, hence at - 2.
    if (n == 0 || bytes.size() - at < n)
      return base::Error("audio clip " + path + ": bad frame length at byte " +
                         std::to_string(at - 2));
    frames.push_back(bytes.substr(at, n));
    at += n;
  }
  if (frames.empty()) return base::Error("audio clip " + path + ": no frames");
  return frames;
}

std::string audioRecord(uint16_t seq, uint8_t flags, uint32_t samples, std::string_view frame) {
  std::string out;
  putLE(out, seq, 2);
  out.push_back(static_cast<char>(flags));
  putLE(out, samples, 4);
  putLE(out, 0, 4);
  out.append(frame);
  return out;
}

AudioPlayer::AudioPlayer(Board& board, AudioSettings settings, std::vector<std::string> frames)
    : board_(board),
      settings_(std::move(settings)),
      frames_(std::move(frames)),
      seq_(settings_.firstSeq),
      thread_([this] { loop(); }) {}

// The flag is set under mu_ so the thread can't miss it between testing its condition and
// sleeping.
AudioPlayer::~AudioPlayer() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void AudioPlayer::set(bool on) {
  {
    std::lock_guard lk(mu_);
    wanted_ = on;
  }
  cv_.notify_all();
}

void AudioPlayer::loop() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return quit_ || wanted_; });
      if (quit_) return;
    }
    play();
    std::lock_guard lk(mu_);
    wanted_ = false;  // once per request
  }
}

bool AudioPlayer::waitUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lk(mu_);
  // The condition is tested before sleeping, so a time already past makes this a plain check of
  // the flags.
  cv_.wait_until(lk, t, [this] { return quit_ || !wanted_; });
  return !quit_ && wanted_;
}

void AudioPlayer::play() {
  using namespace std::chrono;
  auto start = steady_clock::now();
  uint32_t samples = 0;
  for (size_t i = 0; i < frames_.size(); i++) {
    if (settings_.speed > 0) {
      // Each due time counts from the start of the play, so late sends don't add up. At speed 2,
      // frame 100 is due after 100 * 480 / 44100 / 2, about 0.54 s.
      auto due =
          start + duration_cast<steady_clock::duration>(duration<double>(
                      static_cast<double>(i) * kAudioFrameSamples / kAudioRate / settings_.speed));
      if (!waitUntil(due)) return;
    } else if (!waitUntil(steady_clock::now())) {
      return;
    }
    uint8_t flags = kValid | (i == 0 ? kNew : 0);
    auto record = audioRecord(seq_++, flags, samples, frames_[i]);
    samples += kAudioFrameSamples;
    // seq_ and samples have already moved on, so the listener sees a gap: with dropRecord 3, the
    // record after the gap carries sample count 1440.
    if (settings_.dropRecord == static_cast<int>(i) + 1) continue;  // lost on the way
    (void)board_.sendAudio(record);
  }
  (void)board_.sendAudio(audioRecord(seq_++, kValid | kEnd, samples, ""));
}

}  // namespace sim::board
