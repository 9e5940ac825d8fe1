#pragma once
// The model of the phone's pointer. The board moves an AssistiveTouch pointer by
// relative amounts (with the phone's own acceleration) and never tells where it
// is, so the model homes it into the top-left corner and counts board move units
// from there. It maps screen fractions (0..1 from the top-left) to units through
// a calibrated span and origin plus a small linear correction learned from the
// misses it observes, and it is saved per board and per phone.
//
// Calibration and aiming watch the mirrored screen through `Screen`; the phone
// actions (tap, long press, drag, typing, Home) are built on the model.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tapline/video/frame_state.h"
#include "tapline/video/image.h"

namespace tapline::pointer {

// Sends board commands. The daemon forwards to the connection's Send.
class Device {
 public:
  virtual ~Device() = default;
  // Changes whenever the board link was re-established.
  virtual int Links() = 0;
  virtual base::Status Send(const base::Context& ctx, const std::string& command) = 0;
};

// The connection's frame state as the pointer sees it.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual video::ImagePtr Frame() = 0;
  // A frame captured after `after`, or null at the limit.
  virtual video::ImagePtr Fresh(const base::Context& ctx, video::SysTime after,
                                base::Duration limit) = 0;
  // Mirroring is up and a frame exists.
  virtual bool Live() = 0;
  virtual void Settled(const base::Context& ctx, base::Duration quiet, base::Duration minWait,
                       base::Duration maxWait) = 0;
};

inline constexpr const char* kNotCalibrated = "pointer not calibrated";
inline constexpr const char* kAimNotFound =
    "aim: pointer not found near the target, so the tap was not sent (is the pointer visible? "
    "take a screenshot: an old picture means the video is stale)";
inline constexpr const char* kCalibrationNotFound =
    "calibration: pointer not found on screen (is the mouse pointer visible, AssistiveTouch on, "
    "Screen Mirroring on?)";
inline constexpr const char* kNothingTypeable =
    "nothing typeable in that text (the board types ASCII only)";
inline constexpr const char* kHomeNeedsMirror =
    "going Home needs the mirrored screen: on the iPhone open Control Center > Screen Mirroring";
inline constexpr const char* kNoAssistiveButton =
    "assistivetouch button not found on screen: on the iPhone turn on Settings > Accessibility > "
    "Touch > AssistiveTouch > Always Show Menu";
inline constexpr const char* kNoHomeItem =
    "assistivetouch menu: the Home item was not found (is Home still in the top level menu?)";
inline constexpr const char* kHomeDidNotCome =
    "the Home Screen did not come up after tapping Home in the AssistiveTouch menu";

// The aim found no pointer: a tap may still go to the calibrated position.
bool isAimNotFound(const base::Error& e);

// Saved-state format version written by marshal.
inline constexpr int kFormatVersion = 4;
// Learned pairs kept per axis.
inline constexpr size_t kMaxSeen = 12;
// Moves after a home before the next move that may re-home homes again.
inline constexpr int kMovesBeforeRehome = 10;
// Aims within this miss teach the correction; beyond it they count as far off.
inline constexpr double kLearnWithin = 0.06;
// Board pen coordinates run 0..kAbsMax.
inline constexpr int kAbsMax = 32767;

// "calibration-<board>.json", or "calibration-<board>-<phone>.json" with every
// character of the phone identity outside [0-9A-Za-z] replaced by "-".
std::string calibrationFile(const std::string& home, const std::string& boardID,
                            const std::string& phone);

// Android pen coordinates: clamp to 0..1, scale to 0..32767, halves away from zero.
int absScale(double v);
// Screen fractions to pen coordinates under rotation r (0..3).
int absX(int r, double x, double y);
int absY(int r, double x, double y);

struct Size {
  int W = 0, H = 0;
  bool operator==(const Size&) const = default;
};

// The Android pen: rotation 0..3 and whether it is in use.
struct PenState {
  int rotation = 0;
  bool inUse = false;
};

// One calibration probe: distance from home (both axes) and where it was seen.
struct Stop {
  int units = 0;
  double x = 0, y = 0;
  double nudge = 0;  // how far the probe's nudge went, as a fraction of the width
};

// Where the pointer was found, if it was.
struct Sighting {
  bool found = false;
  double x = 0, y = 0;
  // How far the nudge moved the pointer, as a fraction of the screen's width.
  double nudge = 0;
  // The first look compared a picture older than the last move, so the pointer
  // was looked for a second time.
  bool retaken = false;
};

// The result of a check of a fresh calibration.
struct Verified {
  bool found = false;
  double miss = 0;
  base::Status err;  // a send or save error
};

using Fraction = std::pair<double, double>;  // (x, y) of the screen

class Pointer {
 public:
  // An empty model; loads file when it can be read.
  static std::shared_ptr<Pointer> New(std::shared_ptr<Device> dev, std::shared_ptr<Screen> screen,
                                      std::string file);

  // --- the model ---
  std::optional<Size> Span;            // units per screen width and height; none = not calibrated
  std::optional<double> Quality;       // miss of the last verification
  std::optional<double> Aspect;        // width / height at calibration
  std::array<double, 2> Origin{0, 0};  // screen fraction of the home corner
  // (step, ratio); calibration learns the ratio of the nudge's short reports
  std::vector<std::pair<double, double>> Gain;
  int Pace = 0;                                 // board move pacing at calibration; 0 = unknown
  std::function<int()> BoardPace;               // the board's pacing now (0 = unknown)
  std::string Phone;                            // the phone this model is for; empty = the board's
  double Miss = 0;                              // miss of the last aim
  bool Seen = false;                            // the last aim found the pointer
  // The last GoHome found the phone already on the Home Screen and sent nothing.
  bool AlreadyHome = false;
  std::function<void(const std::string&)> Log;
  std::function<base::Status(const base::Context&, base::Duration)> Sleep;
  std::function<PenState()> Pen;
  std::function<bool()> Android;

  // --- saved state ---
  bool load(std::string_view bytes);
  base::Status save();
  std::string marshal() const;
  const std::string& file() const { return file_; }

  bool Calibrated();
  // Moves the pointer to the fractions; with aim, checks and corrects the landing.
  base::Status Point(const base::Context& ctx, bool aim, double x, double y);
  double Drift() const;
  double Fix(char axis, double value) const;
  // Per-phone files: take the board's model over (once), or move this one.
  bool Adopt(const std::string& boardFile);
  void TakeOver(const std::string& file, const std::string& phone, const std::string& boardFile);
  // The position is no longer known (a raw command went to the board).
  void forget() { pos_.reset(); }

  // --- calibration and aiming ---
  base::Status Calibrate(const base::Context& ctx);
  Verified Verify(const base::Context& ctx, double x, double y);
  // Why the model cannot be relied on; empty when usable.
  std::string Stale();
  // Back to a previous saved form (or to nothing, deleting the file).
  void Restore(const std::optional<std::string>& previous);

  // --- phone actions ---
  base::Status Tap(const base::Context& ctx, bool aim, bool strict, int count, double x, double y);
  base::Status LongPress(const base::Context& ctx, base::Duration hold, double x, double y);
  base::Status Drag(const base::Context& ctx, const std::vector<Fraction>& points, bool hold);
  // Types the typeable form of text; returns it.
  base::Result<std::string> Type(const base::Context& ctx, std::string_view text);
  base::Status GoHome(const base::Context& ctx);

  // --- internals, open to the package's tests ---
  base::Status moveTo(const base::Context& ctx, int x, int y, bool mayRehome);
  base::Status travel(const base::Context& ctx, int dx, int dy);
  std::pair<int, int> paced(int dx, int dy) const;
  double ratio(double step) const;
  base::Status moveXY(const base::Context& ctx, int dx, int dy);
  base::Status send(const base::Context& ctx, const std::string& command);
  int dx(double x) const;
  int dy(double y) const;
  base::Status aim(const base::Context& ctx, double x, double y);
  base::Result<Sighting> measure(const base::Context& ctx, double x, double y);
  base::Result<Sighting> findPointer(const base::Context& ctx);
  base::Result<std::vector<Stop>> probeStops(const base::Context& ctx,
                                             const std::vector<int>& stops);
  static bool calibrationOK(const std::vector<Stop>& found, const std::vector<int>& wanted);
  std::optional<double> frameAspect();
  base::Status penTap(const base::Context& ctx, int rotation, int count, double x, double y);
  base::Status penDrag(const base::Context& ctx, const std::vector<Fraction>& points, bool hold,
                       int rotation);
  base::Status assistiveHome(const base::Context& ctx);
  bool changedSince(const base::Context& ctx, video::ImagePtr before, video::SysTime t);
  bool onHomeScreen();
  void homeVerified();
  void takeHomePicture();

  std::optional<std::pair<int, int>> pos() const { return pos_; }
  int moves() const { return moves_; }
  int far() const { return far_; }
  const std::map<char, std::vector<std::pair<double, double>>>& seen() const { return seen_; }
  void learn(char axis, double commanded, double observed);

 private:
  Pointer(std::shared_ptr<Device> dev, std::shared_ptr<Screen> screen, std::string file);
  void reset();
  PenState pen() const;
  // The picture to compare a nudge against: one captured after the pointer's
  // last move, so that it shows the pointer where it is now. Mirrored video
  // lags, and a picture from before that move puts the pointer elsewhere (the
  // sighting then lands on the nudged pointer alone, half a nudge off).
  video::ImagePtr currentFrame(const base::Context& ctx, base::Duration limit);
  // One look near (x, y): nudge by d units, take the picture that shows it, move
  // back, and find the pointer between before and that picture (which goes to
  // after). The sighting takes the nudge as far as the pictures show it went.
  base::Result<Sighting> nudgeAndLook(const base::Context& ctx, const video::ImagePtr& before,
                                      double x, double y, int d, video::ImagePtr& after);
  // The first picture after the move back from a nudge that shows the pointer gone
  // back from where nudged shows it, or none within limit.
  video::ImagePtr pictureAfterTheMoveBack(const base::Context& ctx, const video::ImagePtr& nudged,
                                          double x, double y, base::Duration limit);
  // How far a nudge of d units should move the pointer, as a fraction of the width.
  double expectedNudge(int d) const;
  // With the span known: the gain of the probe nudge's short reports against the
  // span's long ones, from how far the nudges went.
  void learnNudgeGain(const std::vector<Stop>& stops);
  // Where each stop is from home in full-speed units: every leg at its reports' gain.
  std::vector<double> unitsTravelled(const std::vector<Stop>& stops) const;

  std::shared_ptr<Device> dev_;
  std::shared_ptr<Screen> screen_;
  std::string file_;
  std::optional<std::pair<int, int>> pos_;
  int moves_ = 0;
  int link_ = 0;
  video::SysTime movedAt_{};  // when the last move or home went out
  std::map<char, std::vector<std::pair<double, double>>> seen_;
  int far_ = 0;
  // The Home Screen as last seen after a verified Home: taken from the first frame
  // looked at before anything else is sent (by then the agent has looked at it and
  // the screen has settled). Empty until then.
  video::ImagePtr homePicture_;
  bool homePending_ = false;  // a Home was verified; its picture is still to be taken
  // The last GoHome answered from the picture. The next one in a row goes the
  // whole way: an agent asking again did not find the phone at Home.
  bool homeShortcut_ = false;
};

}  // namespace tapline::pointer
