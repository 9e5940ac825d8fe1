// Live screen capture: one reply line, then raw H.264 access units or a
// multipart JPEG stream, for as long as the client keeps its end open.

#include <string>

#include "tapline/verbs/screen.h"

namespace tapline::verbs {

using base::Error;
using base::OrderedJson;

namespace {

base::Status checkCapture(const base::Context& ctx, Board& c, const std::string& format) {
  // The request's own faults first: an Android phone is not dialled for a stream
  // it cannot give.
  if (format == "h264" && c.android()) return Error(kAndroidNoH264);
  if (format != "h264" && format != "mjpeg") return Error(kCaptureFormat);
  return videoState(ctx, c);
}

// Writes the unit; a key frame that opens the stream without its own parameter
// sets gets the stored ones first, so that a decoder can start on it.
bool writeUnit(const video::AU& unit, bool started, const std::string& config,
               const StreamWriter& out) {
  if (!started && unit.key() && !unit.config() && !config.empty())
    return out(config + unit.Data).ok();
  return out(unit.Data).ok();
}

}  // namespace

std::string mjpegPart(std::string_view jpeg) {
  std::string part =
      "--" + std::string(kMjpegBoundary) +
      "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
  part.reserve(part.size() + jpeg.size() + 2);
  part.append(jpeg);
  part.append("\r\n");
  return part;
}

void streamUnits(const base::Context& ctx, video::FrameState& frames,
                 const video::UnitSubscription& sub, const StreamWriter& out) {
  bool started = false;
  bool ok = true;
  if (!sub.gop.empty() && !sub.config.empty()) {
    // Join at the last key frame: everything since then decodes.
    ok = out(sub.config).ok();
    for (size_t i = 0; ok && i < sub.gop.size(); i++) ok = out(sub.gop[i]->Data).ok();
    started = true;
  }
  while (ok) {
    auto unit = sub.queue->recv(ctx);
    if (!unit) break;
    const video::AU& u = **unit;
    if (!started && !u.key() && !u.config()) continue;  // needs pictures the viewer lacks
    ok = writeUnit(u, started, sub.config, out);
    started = true;
  }
  frames.unsubscribeUnits(sub.queue);
}

void streamH264(const base::Context& ctx, video::FrameState& frames, const StreamWriter& out) {
  streamUnits(ctx, frames, frames.subscribeUnits(), out);
}

void streamPictures(const base::Context& ctx, video::FrameState& frames,
                    const video::FrameQueue& queue, long long quality, const StreamWriter& out) {
  for (;;) {
    auto img = queue->recv(ctx);
    if (!img || !*img) break;
    auto jpeg = encode(**img, "jpeg", quality, 0, 1);
    if (!jpeg.ok()) continue;  // a picture that cannot be encoded is skipped, not fatal
    if (!out(mjpegPart(jpeg->bytes)).ok()) break;
  }
  frames.unsubscribeFrames(queue);
}

void streamMjpeg(const base::Context& ctx, video::FrameState& frames, long long quality,
                 const StreamWriter& out) {
  streamPictures(ctx, frames, frames.subscribeFrames(), quality, out);
}

void screencapture(const base::Context& ctx, Board& c, const Request& req, const StreamWriter& out) {
  if (auto st = checkCapture(ctx, c, req.format); !st.ok()) {
    (void)out(Response::Fail(st.error().message()).Encode() + "\n");
    return;
  }
  OrderedJson data;
  data["format"] = req.format;
  if (!out(Response::Ok(std::move(data)).Encode() + "\n").ok()) return;
  if (req.format == "h264")
    streamH264(ctx, c.frames(), out);
  else
    streamMjpeg(ctx, c.frames(), req.quality, out);
}

}  // namespace tapline::verbs
