#include "tapline/video/decoder.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/video/bmp.h"

namespace tapline::video {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Error output kept from the decoder: enough for its message, bounded.
constexpr size_t kMaxStderr = 64 << 10;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::string> FFmpeg() {
  if (auto p = base::proc::lookPath("ffmpeg")) return *p;
  for (const char* p : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"})
    if (isExecutableFile(p)) return std::string(p);
  return base::Error(kFFmpegMissing);
}

const std::vector<std::string>& decoderArgs() {
  static const std::vector<std::string> args{
      "-hide_banner", "-loglevel",      "error",  "-flags",     "low_delay", "-probesize",
      "32",           "-analyzeduration", "0",    "-threads",   "1",         "-f",
      "h264",         "-i",             "pipe:0", "-fps_mode",  "passthrough", "-flush_packets",
      "1",            "-f",             "image2pipe", "-c:v",   "bmp",       "pipe:1"};
  return args;
}

base::Result<std::unique_ptr<Decoder>> Decoder::NewDecoder(const std::string& path,
                                                           FrameFn onFrame) {
  base::proc::Options opts;
  opts.pipeStdin = true;
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  TRY(auto child, base::proc::Child::start(path, decoderArgs(), opts));
  std::unique_ptr<Decoder> d(new Decoder());
  d->pid_ = child->pid();
  d->cmd_ = std::move(child);
  d->onFrame_ = std::move(onFrame);
  d->errReader_ = std::thread([p = d.get()] { p->stderrLoop(); });
  d->reader_ = std::thread([p = d.get()] { p->readLoop(); });
  d->writer_ = std::thread([p = d.get()] { p->writeLoop(); });
  return d;
}

Decoder::~Decoder() {
  Close();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  if (errReader_.joinable()) errReader_.join();
}

bool Decoder::Write(AUPtr unit) {
  if (Done()) return false;
  return queue_.trySend(std::move(unit));
}

bool Decoder::Done() const {
  std::lock_guard lk(endMu_);
  return done_;
}

bool Decoder::waitDone(base::Duration d) const {
  std::unique_lock lk(endMu_);
  return endCv_.wait_for(lk, d, [&] { return done_; });
}

std::optional<base::Error> Decoder::Err() const {
  std::lock_guard lk(endMu_);
  return err_;
}

void Decoder::Close() {
  queue_.close();
  killProcess();
}

void Decoder::killProcess() {
  std::lock_guard lk(endMu_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void Decoder::writeLoop() {
  // A dead decoder must end this thread with EPIPE, not the daemon with SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  int fd = cmd_->stdinFd();
  while (auto unit = queue_.recv()) {
    const AU& u = **unit;
    bool pureConfig = u.config() && !u.key();
    if (!pureConfig) {
      std::lock_guard lk(mu_);
      ts_.push_back(u.TS);
      while (ts_.size() > kTimestampFifo) ts_.pop_front();
    }
    if (!writeAll(fd, u.Data) || !writeAll(fd, kAccessUnitDelimiter)) break;
  }
  // Units offered from now on are refused rather than left to pile up.
  queue_.close();
  cmd_->closeStdin();
}

void Decoder::stderrLoop() {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(cmd_->stderrFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (got.size() < kMaxStderr)
      got.append(buf, static_cast<size_t>(std::min<ssize_t>(n, kMaxStderr - got.size())));
  }
  std::lock_guard lk(endMu_);
  stderr_ = std::move(got);
  stderrDone_ = true;
  endCv_.notify_all();
}

void Decoder::readLoop() {
  // A pipe holds 64 KiB: a larger buffer would never fill.
  constexpr size_t kPipeRead = 64 * 1024;
  FdSource out(cmd_->stdoutFd(), kPipeRead);
  // Pictures are decoded as their rows arrive, so no copy of a whole BMP file
  // (a full-screen picture's worth of memory) is held while the stream runs.
  BMPStream bmps(out);
  std::optional<base::Error> streamErr;
  // One spare is what a steady stream needs: the picture a new one replaces
  // becomes the buffer of the next. More would keep a full-screen buffer each
  // resident after a burst of readers (calibration holds several frames).
  ImagePool pictures(1);
  for (;;) {
    auto next = bmps.next(pictures);
    if (!next.ok()) {
      streamErr = next.error();
      break;
    }
    if (!*next) break;
    uint32_t ts = 0;
    {
      std::lock_guard lk(mu_);
      if (!ts_.empty()) {
        ts = ts_.front();
        ts_.pop_front();
      }
    }
    ImagePtr img = std::move(**next);
    if (!img) continue;  // a picture that does not decode is skipped
    onFrame_(std::move(img), ts);
  }
  // The rest of the stream is useless: make sure the process ends too.
  if (streamErr) killProcess();
  queue_.close();

  int code = cmd_->wait();
  std::unique_lock lk(endMu_);
  reaped_ = true;
  endCv_.wait(lk, [&] { return stderrDone_; });
  std::string errText = base::trimSpace(stderr_);
  if (!errText.empty())
    err_ = base::Error("ffmpeg: " + errText);
  else if (streamErr)
    err_ = *streamErr;
  else if (code != 0)
    err_ = base::Error("ffmpeg: exit status " + std::to_string(code));
  done_ = true;
  endCv_.notify_all();
}

}  // namespace tapline::video
