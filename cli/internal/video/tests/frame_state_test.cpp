#include "tapline/video/frame_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace tapline::video {
namespace {

using namespace std::chrono_literals;

ImagePtr solid(uint8_t v, int w = 8, int h = 8) {
  auto img = std::make_shared<Image>(w, h);
  std::fill(img->pix.begin(), img->pix.end(), v);
  return img;
}

std::string oneChunk(uint16_t seq, uint8_t flags, std::string payload, uint32_t ts = 0) {
  Chunker ch(1 << 20, seq);
  return ch.split(AU{flags, ts, std::move(payload)})[0];
}

// Without a decoder program: only the reassembly and buffering side runs.
struct Fixture {
  std::vector<std::string> logs;
  Mirror mirror;
  std::mutex mu;
  FrameState fs;

  explicit Fixture(std::string ffmpeg = "")
      : fs(FrameHooks{"a1b2c3d4e5f6",
                      [this](const std::string& l) {
                        std::lock_guard lk(mu);
                        logs.push_back(l);
                      },
                      [this] {
                        std::lock_guard lk(mu);
                        return mirror;
                      }},
           std::move(ffmpeg)) {}
};

TEST(FrameStateTest, IdenticalFramesRefreshTimesButNotChanged) {
  Fixture f;
  auto t0 = SysClock::now() - 10s;
  f.fs.setFrame(solid(10), t0);
  auto first = f.fs.times();
  std::this_thread::sleep_for(20ms);
  f.fs.setFrame(solid(10), t0 + 1s);
  auto second = f.fs.times();
  EXPECT_GT(second.updated, first.updated);
  EXPECT_EQ(second.captured, t0 + 1s);
  EXPECT_EQ(second.changed, first.changed);

  std::this_thread::sleep_for(20ms);
  f.fs.setFrame(solid(11), t0 + 2s);
  EXPECT_GT(f.fs.times().changed, first.changed);
}

TEST(FrameStateTest, EveryFrameClosesTheWakeSignal) {
  Fixture f;
  auto wake = f.fs.times().wake;
  EXPECT_FALSE(wake->closed());
  f.fs.setFrame(solid(1), SysClock::now());
  EXPECT_TRUE(wake->closed());
  EXPECT_FALSE(f.fs.times().wake->closed());
}

TEST(FrameStateTest, FreshWaitsForAFrameCapturedAfterTheMoment) {
  Fixture f;
  auto moment = SysClock::now();
  f.fs.setFrame(solid(1), moment - 1s);  // older than the moment: not fresh
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    f.fs.setFrame(solid(2), SysClock::now());
  });
  auto got = f.fs.Fresh(base::Context::background(), moment, 5s);
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pix[0], 2);
}

TEST(FrameStateTest, FreshGivesUpAtTheLimitOrWhenCancelled) {
  Fixture f;
  f.fs.setFrame(solid(1), SysClock::now());
  auto future = SysClock::now() + 1h;
  auto start = base::Clock::now();
  EXPECT_FALSE(f.fs.Fresh(base::Context::background(), future, 300ms));
  EXPECT_GE(base::Clock::now() - start, 300ms);

  auto ctx = base::Context::background().withCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  start = base::Clock::now();
  EXPECT_FALSE(f.fs.Fresh(ctx, future, 10s));
  cancel.join();
  EXPECT_LT(base::Clock::now() - start, 5s);
}

TEST(FrameStateTest, FreshWithZeroMomentTakesAnyFrame) {
  Fixture f;
  f.fs.setFrame(solid(3), SysClock::now() - 1h);
  auto got = f.fs.Fresh(base::Context::background(), SysTime{}, 1s);
  ASSERT_TRUE(got);
}

TEST(FrameStateTest, SettledNeverReturnsBeforeTheMinimumWait) {
  Fixture f;
  f.fs.setFrame(solid(1), SysClock::now() - 1min);  // a still screen
  auto start = base::Clock::now();
  f.fs.Settled(base::Context::background(), 500ms, 300ms, 3s);
  auto took = base::Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(FrameStateTest, SettledWaitsForQuietThenStopsAtTheMaximum) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::thread changing([&] {
    for (uint8_t v = 0; !stop; v++) {
      f.fs.setFrame(solid(v), SysClock::now());
      std::this_thread::sleep_for(30ms);
    }
  });
  auto start = base::Clock::now();
  f.fs.Settled(base::Context::background(), 300ms, 50ms, 700ms);
  auto took = base::Clock::now() - start;
  stop = true;
  changing.join();
  EXPECT_GE(took, 700ms);  // never quiet: ran to the maximum
  EXPECT_LT(took, 1500ms);

  // Quiet from now on: returns about quiet after the last change.
  start = base::Clock::now();
  f.fs.Settled(base::Context::background(), 300ms, 0ms, 5s);
  took = base::Clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
}

TEST(FrameStateTest, SettledAddsTheDecodeLatency) {
  Fixture f;
  // Stored now, captured 800 ms ago: the screen must be quiet for quiet + 0.8 s.
  f.fs.setFrame(solid(1), SysClock::now() - 800ms);
  auto start = base::Clock::now();
  f.fs.Settled(base::Context::background(), 200ms, 0ms, 5s);
  auto took = base::Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
}

struct StallCase {
  const char* name;
  bool android, streaming;
  base::Duration moveAgo, airplayAgo;  // zero = not set
  base::Duration frameAgo;             // captured this long ago; zero = no frame
  bool stalled;
};

class StallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallTest, ReportsAStallOnlyWhenAllConditionsHold) {
  const auto& tc = GetParam();
  Fixture f;
  auto now = SysClock::now();
  auto ago = [&](base::Duration d) {
    return d == base::Duration::zero() ? SysTime{}
                                       : now - std::chrono::duration_cast<SysClock::duration>(d);
  };
  f.mirror = Mirror{tc.android, false, tc.streaming, ago(tc.airplayAgo), ago(tc.moveAgo)};
  if (tc.frameAgo != base::Duration::zero()) f.fs.setFrame(solid(1), ago(tc.frameAgo));
  auto [age, stalled] = f.fs.stalledNow();
  EXPECT_EQ(stalled, tc.stalled);
  if (tc.stalled) {
    EXPECT_GE(age, tc.airplayAgo);
    EXPECT_LT(age, tc.airplayAgo + 1s);
  } else {
    EXPECT_EQ(age, base::Duration::zero());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StallTest,
    ::testing::Values(StallCase{"move_5s_ago_no_frame_since", false, true, 5s, 8s, 9s, true},
                      StallCase{"no_frame_at_all", false, true, 5s, 8s, 0s, true},
                      StallCase{"frame_after_the_move", false, true, 5s, 8s, 1s, false},
                      StallCase{"move_only_3s_ago", false, true, 3s, 8s, 9s, false},
                      StallCase{"not_streaming", false, false, 5s, 8s, 9s, false},
                      StallCase{"board_had_video_after_the_move", false, true, 5s, 2s, 9s, false},
                      StallCase{"board_video_age_unknown", false, true, 5s, 0s, 9s, false},
                      StallCase{"never_moved", false, true, 0s, 8s, 9s, false},
                      StallCase{"android_never_stalls", true, true, 5s, 8s, 9s, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameStateTest, LiveNeedsMirroringAndAFrame) {
  Fixture f;
  f.mirror.streaming = true;
  EXPECT_FALSE(f.fs.Live());
  f.fs.setFrame(solid(1), SysClock::now());
  EXPECT_TRUE(f.fs.Live());
  f.mirror.streaming = false;
  EXPECT_FALSE(f.fs.Live());
  f.mirror.android = true;
  EXPECT_FALSE(f.fs.Live());
  f.mirror.shareUp = true;
  EXPECT_TRUE(f.fs.Live());
}

TEST(FrameStateTest, KeepsConfigurationAndTheGroupOfPictures) {
  Fixture f;
  uint16_t seq = 0;
  f.fs.onVideo(oneChunk(seq++, kFlagStart | kFlagConfig, "sps"), false);
  f.fs.onVideo(oneChunk(seq++, kFlagStart | kFlagKey, "idr1"), false);
  f.fs.onVideo(oneChunk(seq++, kFlagStart, "p1"), false);
  EXPECT_EQ(f.fs.config(), "sps");
  ASSERT_EQ(f.fs.gop().size(), 2u);
  EXPECT_EQ(f.fs.gop()[0]->Data, "idr1");

  f.fs.onVideo(oneChunk(seq++, kFlagStart | kFlagKey, "idr2"), false);
  ASSERT_EQ(f.fs.gop().size(), 1u);
  EXPECT_EQ(f.fs.gop()[0]->Data, "idr2");

  for (int i = 0; i < 700; i++) f.fs.onVideo(oneChunk(seq++, kFlagStart, "p"), false);
  EXPECT_EQ(f.fs.gop().size(), kMaxGop);
}

TEST(FrameStateTest, RecordGapDropsTheUnitInProgress) {
  Fixture f;
  f.fs.onVideo(oneChunk(0, kFlagStart | kFlagKey, "idr"), false);
  Chunker ch(2, 1);
  auto parts = ch.split(AU{0, 5, "abcd"});
  f.fs.onVideo(parts[0], false);
  f.fs.onVideo(parts[1], true);  // a record counter was skipped before this one
  EXPECT_EQ(f.fs.gaps(), 1u);
  EXPECT_EQ(f.fs.gop().size(), 1u);
}

TEST(FrameStateTest, SlowViewersMissUnitsInsteadOfBlockingTheReader) {
  Fixture f;
  auto sub = f.fs.subscribeUnits(2);
  auto frames = f.fs.subscribeFrames(1);
  auto start = base::Clock::now();
  for (uint16_t i = 0; i < 50; i++)
    f.fs.onVideo(oneChunk(i, static_cast<uint8_t>(kFlagStart | (i == 0 ? kFlagKey : 0)), "u"),
                 false);
  for (int i = 0; i < 10; i++) f.fs.setFrame(solid(static_cast<uint8_t>(i)), SysClock::now());
  EXPECT_LT(base::Clock::now() - start, 1s);
  EXPECT_EQ(sub.queue->size(), 2u);
  EXPECT_EQ(frames->size(), 1u);

  f.fs.unsubscribeUnits(sub.queue);
  f.fs.onVideo(oneChunk(50, kFlagStart, "u"), false);
  sub.queue->tryRecv();
  sub.queue->tryRecv();
  EXPECT_EQ(sub.queue->size(), 0u);
}

TEST(FrameStateTest, NewViewerGetsConfigurationAndGopCopies) {
  Fixture f;
  f.fs.onVideo(oneChunk(0, kFlagStart | kFlagConfig, "sps"), false);
  f.fs.onVideo(oneChunk(1, kFlagStart | kFlagKey, "idr"), false);
  f.fs.onVideo(oneChunk(2, kFlagStart, "p"), false);
  auto sub = f.fs.subscribeUnits();
  EXPECT_EQ(sub.config, "sps");
  ASSERT_EQ(sub.gop.size(), 2u);
  EXPECT_EQ(sub.gop[1]->Data, "p");
}

TEST(FrameStateTest, ClockOffsetKeepsTheSmallestSample) {
  Fixture f;
  auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now().time_since_epoch())
          .count();
  f.fs.onVideo(oneChunk(0, kFlagStart | kFlagKey, "x", 1000), false);
  auto first = f.fs.offset();
  ASSERT_TRUE(first);
  EXPECT_NEAR(static_cast<double>(*first), static_cast<double>(nowMs - 1000) * 1000, 1000 * 1000);
  f.fs.learnClock(500);  // a sample that arrived with more delay: ignored
  EXPECT_EQ(f.fs.offset(), first);
  f.fs.learnClock(5000);  // less delay: taken
  EXPECT_LT(*f.fs.offset(), *first);
}

// A board that restarted counts its milliseconds from zero again: frames it stamps
// must not be mapped through the old clock's offset (they would look seconds old).
TEST(FrameStateTest, ClockOffsetStartsAfreshWithANewSessionOrARestartedBoard) {
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now().time_since_epoch())
        .count();
  };
  struct Case {
    const char* name;
    std::function<void(FrameState&)> restart;
  } cases[] = {
      {"new session", [](FrameState& fs) { fs.newSession(); }},
      {"uptime went back", [](FrameState&) {}},
  };
  for (auto& k : cases) {
    Fixture f;
    f.fs.learnClock(600'000);  // ten minutes up
    ASSERT_TRUE(f.fs.offset()) << k.name;
    k.restart(f.fs);
    f.fs.learnClock(3'000);  // up again for three seconds
    auto before = nowMs();
    ASSERT_TRUE(f.fs.offset()) << k.name;
    EXPECT_NEAR(static_cast<double>(*f.fs.offset()), static_cast<double>(before - 3'000) * 1000,
                30'000 * 1000)
        << k.name;
    f.fs.onFrame(solid(1), 2'500);
    auto age = SysClock::now() - f.fs.times().captured;
    EXPECT_LT(age, 60s) << k.name << ": a new frame looks ten minutes old";
  }
}

TEST(FrameStateTest, BoardTimestampGivesTheCaptureTime) {
  Fixture f;
  f.fs.learnClock(10'000);
  auto offset = std::chrono::microseconds(*f.fs.offset());
  f.fs.onFrame(solid(1), 9'000);  // captured a second before the clock sample
  auto captured = f.fs.times().captured;
  // Within the board's millisecond 9000, at its end.
  auto start = SysTime(offset + 9'000ms);
  EXPECT_GE(captured, start);
  EXPECT_LT(captured, start + 1ms);
  f.fs.onFrame(solid(2), 0);  // no stamp: arrival time
  EXPECT_GT(f.fs.times().captured, captured + 500ms);
}

// A move goes out, the board applies it and stamps the frame that shows it within
// the same millisecond: that frame must count as captured after the move, or the
// wait for a fresh frame stalls until the next one (a second on a still screen).
TEST(FrameStateTest, AFrameStampedAsAMoveLandsIsFreshForIt) {
  for (int i = 0; i < 50; i++) {  // wherever in its millisecond the move falls
    Fixture f;
    auto moment = SysClock::now();  // the move goes out
    f.fs.learnClock(20'000);        // the board's clock as the move lands
    f.fs.onFrame(solid(1), 20'000);
    EXPECT_NE(f.fs.Fresh(base::Context::background(), moment, 0s), nullptr) << "round " << i;
    EXPECT_LE(f.fs.times().captured, SysClock::now()) << "a capture time in the future";
  }
}

TEST(FrameStateTest, DecoderThatCannotStartIsNotRetried) {
  Fixture f("/nonexistent/ffmpeg");
  f.fs.onVideo(oneChunk(0, kFlagStart | kFlagKey, "idr"), false);
  EXPECT_EQ(f.fs.ffmpeg(), "");
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0].rfind("a1b2c3d4e5f6: decoder: ", 0), 0u) << f.logs[0];
  f.fs.onVideo(oneChunk(1, kFlagStart | kFlagKey, "idr"), false);
  EXPECT_EQ(f.logs.size(), 1u);
}

TEST(FrameStateTest, StuckDecoderNeverBlocksTheReaderAndIsReplaced) {
  // A "decoder" that never reads its input: its pipe and queue fill up.
  std::string path = ::testing::TempDir() + "/stuck-decoder.sh";
  std::ofstream(path) << "#!/bin/sh\nexec sleep 60\n";
  ::chmod(path.c_str(), 0755);
  Fixture f(path);
  std::string payload(4096, 'k');
  auto start = base::Clock::now();
  base::Duration slowest{};
  for (uint16_t i = 0; i < kDecoderQueue + 200; i++) {
    auto t = base::Clock::now();
    f.fs.onVideo(oneChunk(i, kFlagStart | kFlagKey, payload), false);
    slowest = std::max(slowest, base::Clock::now() - t);
  }
  EXPECT_LT(base::Clock::now() - start, 10s);
  EXPECT_LT(slowest, 1s);  // only the occasional process start, never a wait for the decoder
  std::lock_guard lk(f.mu);
  ASSERT_FALSE(f.logs.empty());
  EXPECT_EQ(
      f.logs[0],
      "a1b2c3d4e5f6: decoder fell behind or stopped (queue full); restarting at the next IDR");
  EXPECT_NE(f.fs.decoderPid(), 0);  // the next key frame started a new one
}

// A decoder started ahead of the stream (the board said the phone mirrors) is
// the one that decodes it, and it is given nothing before the first key frame:
// then the configuration and the key frame, as a decoder the key frame started.
TEST(FrameStateTest, APreparedDecoderIsGivenNothingBeforeTheFirstKeyFrame) {
  std::string input = ::testing::TempDir() + "/prepared-decoder-input";
  std::string path = ::testing::TempDir() + "/recording-decoder.sh";
  std::remove(input.c_str());
  std::ofstream(path) << "#!/bin/sh\nexec cat > " << input << "\n";
  ::chmod(path.c_str(), 0755);
  Fixture f(path);
  f.fs.prepareDecoder();
  pid_t prepared = f.fs.decoderPid();
  ASSERT_NE(prepared, 0);
  f.fs.prepareDecoder();  // asked again while it runs: the same one
  EXPECT_EQ(f.fs.decoderPid(), prepared);

  f.fs.onVideo(oneChunk(0, kFlagStart | kFlagEnd, "delta-before"), false);
  f.fs.onVideo(oneChunk(1, kFlagStart | kFlagConfig, "config"), false);
  f.fs.onVideo(oneChunk(2, kFlagStart | kFlagKey, "idr"), false);
  f.fs.onVideo(oneChunk(3, kFlagStart | kFlagEnd, "delta-after"), false);
  EXPECT_EQ(f.fs.decoderPid(), prepared);

  std::string got;
  for (auto until = base::Clock::now() + 20s;
       got.find("delta-after") == std::string::npos && base::Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(input);
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(got.find("delta-before"), std::string::npos) << got;
  EXPECT_EQ(got.rfind("config", 0), 0u) << got;
  EXPECT_NE(got.find("idr"), std::string::npos) << got;
  EXPECT_NE(got.find("delta-after"), std::string::npos) << got;
}

// Starting early is only a head start: a program that cannot start fails, and
// is reported and given up, at the first key frame as before.
TEST(FrameStateTest, ADecoderThatCannotStartEarlyFailsAtTheKeyFrameAsBefore) {
  Fixture f("/nonexistent/ffmpeg");
  f.fs.prepareDecoder();
  f.fs.prepareDecoder();
  EXPECT_EQ(f.fs.ffmpeg(), "/nonexistent/ffmpeg");
  EXPECT_TRUE(f.logs.empty());
  f.fs.onVideo(oneChunk(0, kFlagStart | kFlagKey, "idr"), false);
  EXPECT_EQ(f.fs.ffmpeg(), "");
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0].rfind("a1b2c3d4e5f6: decoder: ", 0), 0u) << f.logs[0];
}

// After a restart the decoder waits for a key frame; the board is asked for one
// at once (through the hook), once per restart, without holding up the reader.
TEST(FrameStateTest, DecoderRestartAsksForAKeyFrame) {
  std::string path = ::testing::TempDir() + "/quitting-decoder.sh";
  // It takes its first byte before it quits, so the first key frame always
  // reaches a running decoder, however slowly the machine schedules it.
  std::ofstream(path) << "#!/bin/sh\nhead -c 1 >/dev/null\nexit 0\n";
  ::chmod(path.c_str(), 0755);
  std::atomic<int> asked{0};
  std::vector<std::string> logs;
  FrameState fs(FrameHooks{"a1b2c3d4e5f6", [&](const std::string& l) { logs.push_back(l); },
                           nullptr, [&] { asked++; }},
                path);
  fs.onVideo(oneChunk(0, kFlagStart | kFlagKey, "idr"), false);
  EXPECT_EQ(asked, 0);  // a decoder starting is no restart
  uint16_t seq = 1;
  for (int i = 0; i < 250 && asked == 0; i++, seq++) {
    std::this_thread::sleep_for(20ms);
    fs.onVideo(oneChunk(seq, kFlagStart | kFlagEnd, "delta"), false);
  }
  ASSERT_EQ(asked, 1);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().find("a1b2c3d4e5f6: decoder fell behind or stopped"), 0u) << logs.back();
  // Until a key frame arrives nothing is decoded, and nothing more is asked.
  for (int i = 0; i < 5; i++, seq++)
    fs.onVideo(oneChunk(seq, kFlagStart | kFlagEnd, "delta"), false);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tapline::video
