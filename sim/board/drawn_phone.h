#pragma once
// The drawn phone (sim::Phone) as the simulated board's phone: its commands, its
// mirrored screen in the board's status and video records, and the board's own
// part of driving it: pen glides, which the board sends as a stream of positions.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "phone.h"
#include "sim/phone/phone.h"

namespace sim::board {

// How the phone starts out; main fills it from the environment.
struct ScreenSettings {
  bool mirroring = true;  // false: Screen Mirroring off ("ap" is not "streaming")
  bool frozen = false;    // the mirrored picture stops changing, status "fz" 1
  bool stalled = false;   // claims to mirror but sends no video
};

class DrawnPhone final : public PhoneAdapter<sim::Phone> {
 public:
  // Pen positions during a glide go out this often (about a display refresh).
  static constexpr std::chrono::milliseconds kGlideStep{16};
  // A glide asks for its duration; longer ones are cut to this.
  static constexpr std::chrono::milliseconds kLongestGlide{10000};

  DrawnPhone(sim::PhoneOptions opts, sim::Phone::ChunkSink sink, ScreenSettings screen);
  ~DrawnPhone() override;

  // Starts mirroring; until then the phone obeys commands but sends no video.
  base::Status start();

  // Pointer commands wait for a glide in progress, as reports queued behind it in
  // the board would; "abs X Y MS" answers at once and glides for MS milliseconds.
  // "state" answers the pointer, the text typed and the view as JSON.
  std::string command(std::string_view text) override;
  base::Json screenStatus() const override;
  // Restarts the encoder, whose first unit is a key frame with parameter sets.
  base::Status snap() override;
  // "png PATH": what the phone drew last, as PNG; "mirror", "freeze", "stall"
  // followed by "on" or "off" switch those settings while running; "set NAME
  // VALUE" changes a phone setting (sim::Phone::set); "state" reports the phone
  // (sim::Phone::report) and "events" does so and forgets the input events.
  std::string simCommand(std::string_view args) override;

 private:
  std::string pointerCommand(std::string_view word, std::string_view args, std::string_view text);
  void startGlide(long long x, long long y, std::chrono::milliseconds length);
  void glide(double fromX, double fromY, double toX, double toY, std::chrono::milliseconds length);
  void waitForGlide();  // under pointerMu_
  std::string state() const;

  std::mutex pointerMu_;  // serialises pointer commands and the glide's start and end
  std::thread glide_;     // guarded by pointerMu_
  std::atomic<bool> stopping_{false};
  std::mutex snapMu_;  // one encoder restart at a time
};

}  // namespace sim::board
