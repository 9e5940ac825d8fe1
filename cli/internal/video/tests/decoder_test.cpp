/*
 * Runs Decoder against real child processes: the installed ffmpeg for the picture test, and small
 * shell scripts in its place for malformed output, a failing exit and a child that never reads.
 * Pictures arrive through a callback while the test thread writes and polls, so they are collected
 * under a mutex. The failure tests wait for the decoder to end before they read its error.
 */
#include "tapline/video/decoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "h264_fixture.h"

namespace tapline::video {
namespace {

using namespace std::chrono_literals;

TEST(FFmpegTest, FindsTheInstalledProgram) {
  auto p = FFmpeg();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(::access(p->c_str(), X_OK), 0);
}

TEST(FFmpegTest, FallsBackToTheUsualPlacesWithoutASearchPath) {
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  // The result is checked only after PATH is restored: a failing ASSERT leaves the function at
  // once and would pass the broken value on to later tests.
  auto p = FFmpeg();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/usr/bin/ffmpeg");
}

TEST(DecoderTest, ArgumentsAreExactlyTheLowLatencySet) {
  // Order matters to ffmpeg: options before -i apply to the input, later ones to the output, so
  // "-f h264" describes what is read and "-f image2pipe" what is written.
  std::vector<std::string> want{"-hide_banner", "-loglevel", "error", "-flags", "low_delay",
                                "-probesize", "32", "-analyzeduration", "0", "-threads", "1",
                                "-f", "h264", "-i", "pipe:0", "-fps_mode", "passthrough",
                                "-flush_packets", "1", "-f", "image2pipe", "-c:v", "bmp",
                                "pipe:1"};
  EXPECT_EQ(decoderArgs(), want);
}

struct Collected {
  std::mutex mu;
  std::vector<std::pair<ImagePtr, uint32_t>> frames;
  size_t count() {
    std::lock_guard lk(mu);
    return frames.size();
  }
};

// Polls every 10 ms and checks once more after the deadline, so a condition met during the last
// sleep still counts.
bool waitFor(const std::function<bool()>& cond, base::Duration limit) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(DecoderTest, DecodesEveryPictureWithItsTimestamp) {
  // Six pictures, a key frame every third, stamped 5000 to 5200 in steps of 40. Parameter sets are
  // separate units with timestamp 0, which must not end up on a picture.
  auto units = testing::testStream(64, 48, 6, 3, 5000, 40);
  ASSERT_FALSE(units.empty());
  auto path = FFmpeg();
  ASSERT_TRUE(path.ok());
  // Declared before the decoder so that it is destroyed after it; the callback refers to it.
  Collected got;
  auto dec = Decoder::NewDecoder(*path, [&](ImagePtr img, uint32_t ts) {
    std::lock_guard lk(got.mu);
    got.frames.emplace_back(std::move(img), ts);
  });
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  for (auto& u : units) ASSERT_TRUE((*dec)->Write(std::make_shared<const AU>(u)));
  // The delimiter after each unit brings every picture out without closing the input.
  ASSERT_TRUE(waitFor([&] { return got.count() == 6; }, 10s)) << got.count();
  std::lock_guard lk(got.mu);
  for (size_t i = 0; i < got.frames.size(); i++) {
    EXPECT_EQ(got.frames[i].second, 5000 + 40 * i);
    EXPECT_EQ(got.frames[i].first->width, 64);
    EXPECT_EQ(got.frames[i].first->height, 48);
  }
}

std::string script(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(DecoderTest, MalformedOutputEndsTheDecoder) {
  // The sleep keeps the child alive after its bad output, so the decoder has to end because of the
  // bytes, not because the child exited.
  auto dec = Decoder::NewDecoder(script("garbage.sh", "echo this-is-not-a-bmp-file; exec sleep 30"),
                                 [](ImagePtr, uint32_t) {});
  ASSERT_TRUE(dec.ok());
  ASSERT_TRUE((*dec)->waitDone(5s));
  ASSERT_TRUE((*dec)->Err());
  EXPECT_EQ((*dec)->Err()->message(), "not a BMP stream");
  EXPECT_FALSE((*dec)->Write(std::make_shared<const AU>(AU{kFlagKey, 1, "x"})));
}

TEST(DecoderTest, ErrorOutputBecomesTheReason) {
  auto dec = Decoder::NewDecoder(script("fails.sh", "echo 'bad input' >&2; exit 3"),
                                 [](ImagePtr, uint32_t) {});
  ASSERT_TRUE(dec.ok());
  ASSERT_TRUE((*dec)->waitDone(5s));
  ASSERT_TRUE((*dec)->Err());
  EXPECT_EQ((*dec)->Err()->message(), "ffmpeg: bad input");
}

TEST(DecoderTest, WriteNeverWaitsAndRefusesWhenTheQueueIsFull) {
  // A decoder that never reads its input: the pipe fills, then the queue.
  auto dec = Decoder::NewDecoder(script("stuck.sh", "exec sleep 30"), [](ImagePtr, uint32_t) {});
  ASSERT_TRUE(dec.ok());
  auto unit = std::make_shared<const AU>(AU{0, 1, std::string(4096, 'x')});
  // The loop's bound of three queue lengths makes a Write that never refuses fail the test instead
  // of hanging it.
  size_t accepted = 0;
  auto start = base::Clock::now();
  while (accepted < 3 * kDecoderQueue && (*dec)->Write(unit)) accepted++;
  EXPECT_LT(base::Clock::now() - start, 2s);
  // The slack of 100 units is 400 KiB at 4096 bytes each; a default Linux pipe of 64 KiB takes
  // about 16.
  EXPECT_LE(accepted, kDecoderQueue + 100);
  EXPECT_GE(accepted, kDecoderQueue);  // the queue itself plus whatever the pipe took
  EXPECT_FALSE((*dec)->Write(unit));
  (*dec)->Close();
  (*dec)->Close();  // tolerated
  // The script sleeps for 30 s, so ending within 5 s shows that Close doesn't wait for the child
  // to finish by itself.
  EXPECT_TRUE((*dec)->waitDone(5s));
}

TEST(DecoderTest, MissingProgramFailsToStart) {
  auto dec = Decoder::NewDecoder("/nonexistent/ffmpeg", [](ImagePtr, uint32_t) {});
  EXPECT_FALSE(dec.ok());
}

}  // namespace
}  // namespace tapline::video
