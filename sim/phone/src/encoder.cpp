#include "encoder.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

namespace {

uint32_t be(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

constexpr std::string_view kStartCode{"\x00\x00\x00\x01", 4};
constexpr size_t kFlvHeader = 9 + 4;  // header plus the first previous-tag-size
constexpr size_t kTagHeader = 11;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kCodecAvc = 7;

}  // namespace

base::Result<std::vector<FlvVideo>> FlvParser::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<FlvVideo> out;
  size_t pos = 0;
  if (!headerDone_) {
    if (buf_.size() < kFlvHeader) return out;
    if (buf_.compare(0, 3, "FLV") != 0) return base::Error("encoder output is not FLV");
    pos = be(buf_, 5, 4) + 4;
    if (pos < kFlvHeader) return base::Error("encoder output is not FLV");
    if (buf_.size() < pos) return out;
    headerDone_ = true;
  }
  while (buf_.size() - pos >= kTagHeader) {
    uint8_t type = static_cast<uint8_t>(buf_[pos]) & 0x1f;
    size_t size = be(buf_, pos + 1, 3);
    size_t whole = kTagHeader + size + 4;
    if (buf_.size() - pos < whole) break;
    std::string_view body = std::string_view(buf_).substr(pos + kTagHeader, size);
    if (type == kTagVideo && body.size() >= 5 && (static_cast<uint8_t>(body[0]) & 0x0f) == kCodecAvc) {
      uint8_t packetType = static_cast<uint8_t>(body[1]);
      if (packetType <= 1)
        out.push_back(FlvVideo{(static_cast<uint8_t>(body[0]) >> 4) == 1, packetType == 0,
                               std::string(body.substr(5))});
    }
    pos += whole;
  }
  buf_.erase(0, pos);
  return out;
}

base::Result<std::pair<std::string, int>> avccToAnnexB(std::string_view r) {
  if (r.size() < 7 || r[0] != 1) return base::Error("bad AVC configuration record");
  int lengthSize = (static_cast<uint8_t>(r[4]) & 3) + 1;
  std::string out;
  size_t pos = 5;
  for (int set = 0; set < 2; set++) {  // sequence parameter sets, then picture parameter sets
    if (pos >= r.size()) return base::Error("bad AVC configuration record");
    int count = static_cast<uint8_t>(r[pos]) & (set == 0 ? 0x1f : 0xff);
    pos++;
    for (int i = 0; i < count; i++) {
      if (pos + 2 > r.size()) return base::Error("bad AVC configuration record");
      size_t n = be(r, pos, 2);
      pos += 2;
      if (pos + n > r.size()) return base::Error("bad AVC configuration record");
      out.append(kStartCode);
      out.append(r.substr(pos, n));
      pos += n;
    }
  }
  return std::make_pair(out, lengthSize);
}

base::Result<std::string> lengthPrefixedToAnnexB(std::string_view nals, int lengthSize) {
  std::string out;
  size_t pos = 0, ls = static_cast<size_t>(lengthSize);
  while (pos < nals.size()) {
    if (pos + ls > nals.size()) return base::Error("truncated NAL length");
    size_t n = be(nals, pos, lengthSize);
    pos += ls;
    if (pos + n > nals.size()) return base::Error("truncated NAL unit");
    out.append(kStartCode);
    out.append(nals.substr(pos, n));
    pos += n;
  }
  return out;
}

base::Result<std::unique_ptr<Encoder>> Encoder::start(const std::string& ffmpeg, int w, int h,
                                                      int keyIntervalMs, UnitFn onUnit) {
  // Pictures carry their arrival time (they come only when the screen changes),
  // so key frames can be forced by time; zerolatency with one thread and no
  // B-frames gives one unit per picture, at once.
  char keyExpr[64];
  std::snprintf(keyExpr, sizeof keyExpr, "expr:gte(t,n_forced*%.3f)", keyIntervalMs / 1000.0);
  std::vector<std::string> args{
      "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
      std::to_string(w) + "x" + std::to_string(h), "-use_wallclock_as_timestamps", "1", "-i",
      "pipe:0", "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
      "zerolatency", "-threads", "1", "-bf", "0", "-crf", "20", "-pix_fmt", "yuv420p",
      "-force_key_frames", keyExpr, "-flush_packets", "1", "-f", "flv", "pipe:1"};
  base::proc::Options opts;
  opts.pipeStdin = true;
  opts.pipeStdout = true;
  TRY(auto child, base::proc::Child::start(ffmpeg, args, opts));
  // A picture is megabytes: with the default 64 KiB pipe each one takes hundreds of
  // writes and as many switches to ffmpeg and back. A larger pipe (the kernel caps it
  // at its pipe-max-size) needs far fewer; when it is refused, pictures still go.
  (void)::fcntl(child->stdinFd(), F_SETPIPE_SZ, 1 << 20);
  std::unique_ptr<Encoder> e(new Encoder());
  e->child_ = std::move(child);
  e->onUnit_ = std::move(onUnit);
  e->reader_ = std::thread([p = e.get()] { p->readLoop(); });
  return e;
}

Encoder::~Encoder() {
  // Pictures still inside are of no use any more: no need to wait for them.
  child_->closeStdin();
  child_->kill();
  if (reader_.joinable()) reader_.join();
}

bool Encoder::write(const video::Image& img, uint32_t ts) {
  {
    std::lock_guard lk(mu_);
    if (broken_) return false;
    pending_.push_back(ts);
  }
  // The encoder dying must not end the program with SIGPIPE.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const auto* p = reinterpret_cast<const char*>(img.pix.data());
  size_t left = img.pix.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(child_->stdinFd(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!ok) {
    std::lock_guard lk(mu_);
    broken_ = true;
  }
  return ok;
}

void Encoder::readLoop() {
  FlvParser flv;
  std::string config;
  int lengthSize = 4;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(child_->stdoutFd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto tags = flv.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!tags.ok()) break;
    for (auto& tag : *tags) {
      if (tag.sequenceHeader) {
        if (auto c = avccToAnnexB(tag.payload); c.ok()) std::tie(config, lengthSize) = *c;
        continue;
      }
      uint32_t ts = 0;
      {
        std::lock_guard lk(mu_);
        if (!pending_.empty()) {
          ts = pending_.front();
          pending_.pop_front();
        }
      }
      auto data = lengthPrefixedToAnnexB(tag.payload, lengthSize);
      if (!data.ok()) continue;
      // Parameter sets go before every key frame, as their own unit, so that a
      // viewer or decoder can start at any key frame.
      if (tag.key && !config.empty()) onUnit_(video::AU{video::kFlagConfig, ts, config});
      onUnit_(video::AU{static_cast<uint8_t>(tag.key ? video::kFlagKey : 0), ts, std::move(*data)});
    }
  }
  std::lock_guard lk(mu_);
  broken_ = true;
}

}  // namespace sim
