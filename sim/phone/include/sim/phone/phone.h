#pragma once
// The simulated phone behind the simulated board: a drawn portrait screen (status
// bar, home screen of apps, a notes app with a text field, the AssistiveTouch
// button and menu, the mouse pointer) driven by the board's phone commands, and
// mirrored as H.264 cut into video chunks with board timestamps.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tapline/video/image.h"

namespace sim {

namespace video = tapline::video;

struct PhoneOptions {
  int width = 1170;  // portrait screen in pixels (even numbers: the encoder needs them)
  int height = 2532;
  // Relative move units per full screen width and height; a height of 0 makes a
  // unit as tall as it is wide.
  int unitsPerWidth = 800;
  int unitsPerHeight = 0;
  // Pointer acceleration: a move is sent as reports of at most 10 units, and a
  // report of s units travels s * (1 + accel * (s - 1) / 9) units' worth of pixels.
  double accel = 0;
  // Instead, the steeper curve of a common HID pointer table (accel is then
  // ignored): a one-unit report goes about a third as far as a ten-unit one, and
  // the gain keeps rising past ten units per report.
  bool steep = false;
  std::string model = "iPhone 14";  // reported as "src"
  // Mirroring: a key frame at least this often, and the picture re-sent after
  // this long without changes so that the key frames keep coming.
  int keyIntervalMs = 2000;
  int refreshMs = 1000;
  // A change of view (an app opening or closing, the menu) is animated this long:
  // the picture goes out again when the animation ends. 0: no animation.
  int transitionMs = 400;
  size_t chunkPayload = 1024;     // H.264 bytes per video chunk
  std::string ffmpeg;             // empty: look the program up
  bool homescreenCommand = true;  // "homescreen" is understood
  bool keyboardHome = true;       // "key cmd+h" brings up the Home Screen
  bool pointerShown = true;       // the pointer is drawn (off: nothing shows where it is)
  bool buttonShown = true;        // the AssistiveTouch button is drawn and can be tapped
  // The board's millisecond clock for chunk timestamps (default: since creation).
  std::function<uint32_t()> boardMillis;
};

// What the board's status needs from the phone.
struct PhoneStatus {
  int w = 0, h = 0;
  std::optional<int64_t> vageMs;  // since the last frame was sent; none before the first
  std::string src;
  bool streaming = false;  // the phone claims to mirror (also while stalled)
  bool frozen = false;     // mirrored video frozen ("fz" 1)

  // {"w","h","src","streaming","fz", and "vage" when known}.
  nlohmann::json toJson() const;
};

class Phone {
 public:
  // Receives every video chunk (the board seals each as one video record).
  using ChunkSink = std::function<void(std::string chunk)>;

  Phone(PhoneOptions opts, ChunkSink sink);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Starts mirroring (the encoder process and its threads). Without it the phone
  // still obeys commands and draws, but sends no video.
  base::Status start();
  void stop();

  // One phone command of the board: "move DX DY", "abs X Y [MS]", "click", "press",
  // "release", "key NAME", "type TEXT", "home", "homescreen". Replies "ok",
  // "ok ..." or "err ...".
  std::string command(std::string_view text);

  PhoneStatus status() const;
  // Screen Mirroring on or off (off: no frames, not streaming).
  void setMirroring(bool on);
  // Frozen video: the status says "fz" 1 and the mirrored picture stops changing.
  void setFrozen(bool on);
  // A stalled stream: claims streaming, sends nothing.
  void setStalled(bool on);
  // Sends the current picture now (the board's "snap").
  void refresh();

  // The picture as drawn now, and the last one handed to the encoder.
  video::ImagePtr render() const;
  video::ImagePtr lastSent() const;
  // Writes what was drawn last (sent, or drawn now when nothing was sent) as PNG.
  base::Status writePng(const std::string& path) const;

  // Pointer position in pixels, for tests and diagnostics.
  std::pair<double, double> pointer() const;
  std::string typedText() const;
  std::string view() const;  // "home", "app:<name>", plus "+menu" while the menu is open

  // Changes a setting while running: "pointer", "button", "homescreen", "cmdh"
  // with "on" or "off"; "accel" with a number of 0 to 4; "curve" with "gentle"
  // (the accel curve) or "steep"; "units" with W and H
  // (H 0: square units). Replies "ok" or "err ...".
  std::string set(std::string_view name, std::string_view value);

  // What a test needs to measure the agent against the truth: pointer, view,
  // typed text, settings, the units across the whole screen for full-speed
  // moves ("span"), and the input events since the last drain (each with its
  // pixel position and what it hit). With drain the events are forgotten.
  nlohmann::json report(bool drain);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
