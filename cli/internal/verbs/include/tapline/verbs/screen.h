#pragma once
// Looking at the phone from the daemon: whether a mirrored screen exists at all
// (and, if not, what the user should do), a frame that is current with respect to
// the agent's own last action, screenshots, and the live screen-capture stream.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "tapline/board/board.h"
#include "tapline/daemon/protocol.h"
#include "tapline/video/frame_state.h"
#include "tapline/video/image.h"

namespace tapline::verbs {

using board::Board;
using daemon::Request;
using daemon::Response;

inline constexpr const char* kVideoFrozen =
    "video frozen: restart Screen Mirroring on the iPhone (Control Center > Screen Mirroring > "
    "Stop "
    "Mirroring, then Tapline)";
inline constexpr const char* kMirroringOff =
    "screen mirroring is off: on the iPhone open Control Center > Screen Mirroring > Tapline";
inline constexpr const char* kDecoderFailed = "ffmpeg could not decode the video (see daemon.log)";
inline constexpr const char* kNoVideo = "no video from the board";
inline constexpr const char* kNoVideoYet = "no video from the board yet; try again";
inline constexpr const char* kAndroidNoH264 =
    "an Android phone's screen comes as pictures, not H.264: use --format mjpeg";
inline constexpr const char* kCaptureFormat = "format must be h264 or mjpeg";
// What calibration answers when it could not see the pointer; whyNotFound
// explains it by a stalled video when that is the cause.
inline constexpr const char* kPointerNotFound = pointer::kCalibrationNotFound;
inline constexpr const char* kNoFreshVideo = "calibration: no fresh video to find the pointer in";

// Separates the pictures of an MJPEG capture.
inline constexpr std::string_view kMjpegBoundary = "BoundaryString";

// The fixed waits of looking at the screen. Handlers use the defaults; tests
// shorten them.
struct ScreenWaits {
  // A board that just connected sends its first status within moments.
  int statusPolls = 30;
  base::Duration statusPoll = std::chrono::milliseconds(100);
  // No frame at all: wait this long, then ask the board for a "snap" (with its
  // own limit) and wait once more.
  base::Duration firstFrame = std::chrono::seconds(6);
  base::Duration snapLimit = std::chrono::seconds(60);
  base::Duration afterSnap = std::chrono::seconds(5);
  // After a phone action: let the screen respond and settle, then take a frame
  // captured after the action if one comes.
  base::Duration quiet = std::chrono::milliseconds(500);
  base::Duration settleMin = std::chrono::milliseconds(300);
  base::Duration settleMax = std::chrono::seconds(3);
  base::Duration freshAfterAction = std::chrono::milliseconds(1500);
};

// No error when a mirrored screen can be decoded; otherwise the user-actionable
// reason (mirroring off, video frozen, no decoder).
base::Status videoState(const base::Context& ctx, Board& c, const ScreenWaits& w = {});

// The latest frame, after the screen responded to the agent's last action (once
// per action). Asks the board for a "snap" when no frame has come at all.
base::Result<video::ImagePtr> frame(const base::Context& ctx, Board& c, const ScreenWaits& w = {});

// Scales (scale outside (0, 1] is 1; maxSize only shrinks) and encodes as PNG
// (format empty or "png") or JPEG ("jpeg"/"jpg", quality 1..100, else 90).
base::Result<video::Encoded> encode(const video::Image& img, std::string_view format,
                                    long long quality, long long maxSize, double scale);

// One screenshot before it becomes a reply.
struct Shot {
  video::ImagePtr frame;  // unscaled, as the history keeps it
  video::Encoded image;
  std::optional<base::Duration> staleFor;  // the video stalled since the last pointer move
};

base::Result<Shot> takeScreenshot(const base::Context& ctx, Board& c, const Request& req,
                                  const ScreenWaits& w = {});
// {"format","data","width","height","device"} plus "stale", "video_age_ms" and
// "warning" for a stalled video.
Response screenshotReply(const Board& c, const Shot& shot);
// The screenshot request: takeScreenshot, then its reply (errors as replies).
Response screenshot(const base::Context& ctx, Board& c, const Request& req,
                    const ScreenWaits& w = {});

// "video stale: ..." for a video silent for age.
base::Error staleVideo(base::Duration age);
// Calibration's pointer-not-found error, explained by the video having stalled
// since start when it has; any other error unchanged.
base::Error whyNotFound(Board& c, video::SysTime start, const base::Error& err);

// Where a capture stream goes: one write per call; an error ends the stream.
using StreamWriter = std::function<base::Status(std::string_view)>;

// The screencapture request on a resolved board: one reply line, then H.264
// access units ("h264") or a multipart JPEG stream ("mjpeg") until ctx ends or a
// write fails. Every failure before the stream is a single error reply line.
void screencapture(const base::Context& ctx, Board& c, const Request& req, const StreamWriter& out);

// The media after the reply line. H.264 starts at parameter sets or a key frame,
// never at a picture that needs an earlier one.
void streamH264(const base::Context& ctx, video::FrameState& frames, const StreamWriter& out);
void streamMjpeg(const base::Context& ctx, video::FrameState& frames, long long quality,
                 const StreamWriter& out);
// The same on a subscription already taken; it is given back to frames on return.
void streamUnits(const base::Context& ctx, video::FrameState& frames,
                 const video::UnitSubscription& sub, const StreamWriter& out);
void streamPictures(const base::Context& ctx, video::FrameState& frames,
                    const video::FrameQueue& queue, long long quality, const StreamWriter& out);
// One picture of the multipart stream: part header, JPEG bytes, CRLF.
std::string mjpegPart(std::string_view jpeg);

}  // namespace tapline::verbs
