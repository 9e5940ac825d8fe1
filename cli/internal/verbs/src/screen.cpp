// Screenshots: the video checks, a frame current with the agent's last action,
// encoding, and the stale-video explanations.

#include "tapline/verbs/screen.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/strings.h"
#include "tapline/proto/commands.h"
#include "tapline/verbs/verbs.h"
#include "tapline/video/decoder.h"

namespace tapline::verbs {

using base::Error;
using base::OrderedJson;
using base::Result;
using base::Status;

namespace {

bool statusIs(const base::Json& status, const char* key, double number) {
  auto it = status.find(key);
  return it != status.end() && it->is_number() && it->get<double>() == number;
}

bool statusIs(const base::Json& status, const char* key, std::string_view text) {
  auto it = status.find(key);
  return it != status.end() && it->is_string() && it->get<std::string>() == text;
}

bool frozen(const base::Json& status) {
  return statusIs(status, "fz", 1);
}

// Waits for the board's first status, which says whether the phone mirrors.
Status awaitStatus(const base::Context& ctx, Board& c, const ScreenWaits& w) {
  for (int i = 0; i < w.statusPolls && c.Status().second < 0; i++)
    if (!ctx.sleep(w.statusPoll)) return ctx.err().value_or(Error(base::kCanceled));
  return base::Ok();
}

Error cancelled(const base::Context& ctx) {
  return ctx.err().value_or(Error(base::kCanceled));
}

// No frame since the connection began: give the board a while, then ask it for a
// picture ("snap") once and give it a while more.
Status awaitFirstFrame(const base::Context& ctx, Board& c, const ScreenWaits& w) {
  auto& frames = c.frames();
  if (frames.Frame() || frames.Fresh(ctx, video::SysTime{}, w.firstFrame)) return base::Ok();
  if (ctx.done()) return cancelled(ctx);
  auto snap = c.Send(ctx.withTimeout(w.snapLimit), std::string(proto::cmd::kSnap));
  if (!snap.ok()) return snap.error().wrap(kNoVideo);
  if (frames.Fresh(ctx, video::SysTime{}, w.afterSnap)) return base::Ok();
  if (ctx.done()) return cancelled(ctx);
  return Error(kNoVideoYet);
}

// Request numbers arrive as 64-bit JSON integers; the encoder takes ints. Values
// outside what it accepts get its defaults instead of wrapping around.
int qualityArg(long long quality) {
  return quality >= 1 && quality <= 100 ? static_cast<int>(quality) : 0;
}
int maxSizeArg(long long maxSize) {
  return maxSize <= 0 ? 0 : static_cast<int>(std::min<long long>(maxSize, INT_MAX));
}

}  // namespace

Status videoState(const base::Context& ctx, Board& c, const ScreenWaits& w) {
  TRY_STATUS(awaitStatus(ctx, c, w));
  if (c.android()) return c.phoneState(ctx);
  auto status = c.Status().first;
  if (frozen(status)) return Error(kVideoFrozen);
  if (!statusIs(status, "ap", "streaming")) return Error(kMirroringOff);
  if (!c.frames().ffmpeg().empty()) return base::Ok();
  // Streaming, but nothing decodes it: either no decoder program, or it failed.
  auto found = video::FFmpeg();
  if (!found.ok()) return found.error();
  return Error(kDecoderFailed);
}

Result<video::ImagePtr> frame(const base::Context& ctx, Board& c, const ScreenWaits& w) {
  TRY_STATUS(videoState(ctx, c, w));
  TRY_STATUS(awaitFirstFrame(ctx, c, w));
  auto& frames = c.frames();
  auto action = c.lastAction();
  if (action > c.lastShot()) {
    // The agent changed something since it last looked: show the result, not the
    // screen from before. Neither wait fails the call.
    frames.Settled(ctx, w.quiet, w.settleMin, w.settleMax);
    (void)frames.Fresh(ctx, action, w.freshAfterAction);
  }
  c.noteShot();
  if (frozen(c.Status().first)) return Error(kVideoFrozen);
  auto img = frames.Frame();
  if (!img) return Error(kNoVideoYet);
  return img;
}

Result<video::Encoded> encode(const video::Image& img, std::string_view format, long long quality,
                              long long maxSize, double scale) {
  return video::Encode(img, format, qualityArg(quality), maxSizeArg(maxSize), scale);
}

Result<Shot> takeScreenshot(const base::Context& ctx, Board& c, const Request& req,
                            const ScreenWaits& w) {
  Shot shot;
  TRY(shot.frame, frame(ctx, c, w));
  TRY(shot.image, encode(*shot.frame, req.format, req.quality, req.max_size, req.scale));
  auto [age, stalled] = c.frames().stalledNow();
  if (stalled) shot.staleFor = age;
  return shot;
}

Response screenshotReply(const Board& c, const Shot& shot) {
  const auto& img = shot.image;
  OrderedJson data;
  data["format"] = img.format;
  data["data"] = base::base64Encode(img.bytes);
  data["width"] = img.x1 - img.x0;
  data["height"] = img.y1 - img.y0;
  data["device"] = c.ID;
  if (shot.staleFor) {
    data["stale"] = true;
    data["video_age_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(*shot.staleFor).count();
    data["warning"] = staleVideo(*shot.staleFor).message();
  }
  return Response::Ok(std::move(data));
}

Response screenshot(const base::Context& ctx, Board& c, const Request& req, const ScreenWaits& w) {
  auto shot = takeScreenshot(ctx, c, req, w);
  if (!shot.ok()) return Response::Fail(shot.error().message());
  return screenshotReply(c, *shot);
}

// The screenshot request: the picture is also the history's record of what was seen.
Response screenshot(const base::Context& ctx, Env& env, Board& b, const Request& req) {
  auto shot = takeScreenshot(ctx, b, req);
  if (!shot.ok()) return Response::Fail(shot.error().message());
  env.history.recordShot(*shot->frame, shot->image.x1 - shot->image.x0,
                         shot->image.y1 - shot->image.y0);
  return screenshotReply(b, *shot);
}

Error staleVideo(base::Duration age) {
  double seconds = std::chrono::duration<double>(age).count();
  char text[512];
  std::snprintf(
      text, sizeof text,
      "video stale: the board has had no frame from Screen Mirroring for %.0f s although the "
      "pointer moved (the iPhone stopped sending; it often resumes within a minute). Wait "
      "and retry, or restart Screen Mirroring (Control Center > Screen Mirroring > Stop "
      "Mirroring, then Tapline)",
      seconds);
  return Error(text);
}

Error whyNotFound(Board& c, video::SysTime start, const Error& err) {
  if (!err.is(base::ErrorKind::kPointerNotFound)) return err;
  auto [age, stalled] = c.frames().stalled(start);
  if (!stalled) return err;
  return staleVideo(age).wrap(kNoFreshVideo);
}

}  // namespace tapline::verbs
