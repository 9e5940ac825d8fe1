/*
 * Feeds hand-built audio records into Hearing and checks which sound segments it lists and with
 * what text. A settings function handed to Hearing decides whether sound is transcribed here, and
 * its Run hook stands in for ffmpeg and whisper.cpp. onAudio() fills a queue that a worker begun
 * by start() empties, which is why the tests poll Items() for finished entries. Flags and counters
 * shared with the worker are atomic and declared before the Hearing, so they outlive it. The rest
 * covers language codes and the model's path.
 */
#include "tapline/board/hearing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/files.h"
#include "transcriber_fakes.h"

namespace tapline::board {
namespace {

using namespace std::chrono_literals;

// Builds one record: the sequence number low byte first, the flags, eight zero bytes, then the
// frame, so 11 bytes come before the sound. Number 258 (0x0102) is sent as 02 01.
std::string record(uint16_t seq, uint8_t flags, std::string_view frame = "AAC!") {
  std::string r;
  r.push_back(static_cast<char>(seq & 0xFF));
  r.push_back(static_cast<char>(seq >> 8));
  r.push_back(static_cast<char>(flags));
  r.append(8, '\0');
  r.append(frame);
  return r;
}

// ffmpeg and whisper.cpp as the transcriber sees them: ffmpeg fails when told to,
// whisper.cpp writes the JSON file with "words N" for its N-th run.
struct Programs {
  std::atomic<bool> ffmpegFails{false};
  std::atomic<int> whisperRuns{0};

  audio::Local local() {
    audio::Local l;
    l.FFmpeg = "FFMPEG";
    l.Whisper = "WHISPER";
    l.Model = "MODEL";
    l.Run = [this](const base::Context&, const std::string& path,
                   const std::vector<std::string>& args) -> base::Result<base::proc::Output> {
      base::proc::Output out;
      out.exitCode = 0;
      if (path == "FFMPEG") {
        if (ffmpegFails) {
          out.exitCode = 1;
          out.err = "in.flv: Invalid data found when processing input\n";
          return out;
        }
        out.out = audio::fakes::tone();
        return out;
      }
      // Counted from 1, so the text tells in which order the segments were transcribed. The blank
      // in front of "words" must be gone from the item's Text.
      int n = ++whisperRuns;
      std::string json = R"({"result":{"language":"en"},"transcription":[{"text":" words )" +
                         std::to_string(n) + R"("}]})";
      audio::fakes::answerAsWhisper(args, json);
      return out;
    };
    return l;
  }
};

// One short segment per call: a record that starts it and an end mark.
void segment(Hearing& h, uint16_t& seq, audio::Time at) {
  // seq is taken by reference so that segments in a row carry on the numbering.
  h.onAudio(record(seq++, 0x81), false, at);
  h.onAudio(record(seq++, 0x82), false, at + 1s);
}

template <typename Pred>
bool waitFor(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(Hearing, AFullQueueDropsTheSegmentAsSoundWithoutWordsAndTheRestAreTranscribedLater) {
  Programs p;
  Hearing h("a1b2c3d4e5f6", [&p] { return std::optional(p.local()); });
  auto t0 = std::chrono::system_clock::now() - 20s;
  uint16_t seq = 0;
  // The worker is not running yet, so nothing leaves the queue. Segments start at t0, +2 s, up to
  // +8 s, and the last ends at +9 s, before the +10 s at which Items() is asked.
  for (int i = 0; i < 5; i++) segment(h, seq, t0 + std::chrono::seconds(2 * i));

  auto items = h.Items(t0 + 10s);
  ASSERT_EQ(items.size(), 5u);
  for (int i = 0; i < 4; i++) EXPECT_FALSE(items[i].Final) << i << ": queued, waiting";
  EXPECT_TRUE(items[4].Final) << "the fifth did not fit the queue of 4";
  EXPECT_EQ(items[4].Text, "");

  h.start();
  ASSERT_TRUE(waitFor([&] {
    auto now = h.Items(t0 + 10s);
    return std::all_of(now.begin(), now.end(), [](auto& x) { return x.Final; });
  }));
  items = h.Items(t0 + 10s);
  EXPECT_EQ(p.whisperRuns.load(), 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(items[i].Text, "words " + std::to_string(i + 1));
  EXPECT_EQ(items[4].Text, "");
}

TEST(Hearing, ATranscriptionErrorIsLoggedAndTheItemShowsAsSoundWithoutWords) {
  Programs p;
  p.ffmpegFails = true;
  Hearing h("a1b2c3d4e5f6", [&p] { return std::optional(p.local()); });
  testing::internal::CaptureStderr();
  h.start();
  auto t0 = std::chrono::system_clock::now();
  uint16_t seq = 7;
  segment(h, seq, t0);
  bool done = waitFor([&] {
    auto items = h.Items(t0 + 2s);
    return items.size() == 1 && items[0].Final;
  });
  h.stop();  // no log line may come after the capture ends
  std::string log = testing::internal::GetCapturedStderr();
  // Checked after the capture is closed: returning earlier would leave stderr captured, and
  // GoogleTest allows one such capture at a time.
  ASSERT_TRUE(done);
  EXPECT_EQ(h.Items(t0 + 2s)[0].Text, "");
  EXPECT_NE(log.find("listen: ffmpeg: exit status 1: in.flv: Invalid data found"),
            std::string::npos)
      << log;
  EXPECT_EQ(p.whisperRuns.load(), 0);
}

TEST(Hearing, SegmentsHeardWhileTranscribingHereIsNotWantedEndWithoutWords) {
  std::atomic<bool> wanted{false};
  Programs p;
  Hearing h("a1b2c3d4e5f6", [&]() -> std::optional<audio::Local> {
    // No value means transcribing here is not wanted. The function is asked again later, so the
    // flag set below takes effect without a new Hearing.
    if (!wanted) return std::nullopt;
    return p.local();
  });
  EXPECT_FALSE(h.rawWanted());
  h.start();
  auto t0 = std::chrono::system_clock::now();
  uint16_t seq = 0;
  segment(h, seq, t0);
  ASSERT_TRUE(waitFor([&] {
    auto items = h.Items(t0 + 2s);
    return items.size() == 1 && items[0].Final;
  }));
  EXPECT_EQ(h.Items(t0 + 2s)[0].Text, "");
  EXPECT_EQ(p.whisperRuns.load(), 0);
  wanted = true;
  EXPECT_TRUE(h.rawWanted());
}

TEST(Hearing, WithoutSettingsFunctionAudioIsIgnored) {
  Hearing h("a1b2c3d4e5f6", nullptr);
  auto t0 = std::chrono::system_clock::now();
  h.onAudio(record(0, 0x81), false, t0);
  // With a null function no item appears at all, unlike an empty answer from the function, where
  // the item is listed and ends without words.
  EXPECT_TRUE(h.Items(t0).empty());
  EXPECT_FALSE(h.rawWanted());
}

TEST(Hearing, StopEndsATranscriberWaitingOnAProgram) {
  std::atomic<bool> running{false};
  audio::Local l;
  l.FFmpeg = "FFMPEG";
  l.Run = [&](const base::Context& ctx, const std::string&,
              const std::vector<std::string>&) -> base::Result<base::proc::Output> {
    // Tells the test that the worker is inside the program. The loop ends when the context does,
    // which destroying the Hearing has to bring about.
    running = true;
    while (!ctx.done()) std::this_thread::sleep_for(5ms);
    return base::Error("stopped");
  };
  auto h = std::make_unique<Hearing>("a1b2c3d4e5f6", [&] { return std::optional(l); });
  h->start();
  uint16_t seq = 0;
  segment(*h, seq, std::chrono::system_clock::now());
  ASSERT_TRUE(waitFor([&] { return running.load(); }));
  testing::internal::CaptureStderr();
  h.reset();  // must not wait for the program's 60 s limit
  testing::internal::GetCapturedStderr();
}

TEST(Hearing, SoundCutOffByTheSessionEndingIsAFinishedSegmentAndIsTranscribed) {
  Programs p;
  Hearing h("a1b2c3d4e5f6", [&p] { return std::optional(p.local()); });
  auto t0 = std::chrono::system_clock::now();
  h.onAudio(record(100, 0x81), false, t0);
  h.onAudio(record(101, 0x80), false, t0 + 1s);
  ASSERT_FALSE(h.Items(t0 + 1s).at(0).ended()) << "still being recorded";
  h.sessionEnded(t0 + 2s);
  auto items = h.Items(t0 + 2s);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].End, t0 + 2s);
  // The next session's sound is a segment of its own.
  h.onAudio(record(7, 0x80), false, t0 + 3s);
  h.onAudio(record(8, 0x82), false, t0 + 4s);
  h.start();
  ASSERT_TRUE(waitFor([&] {
    auto now = h.Items(t0 + 4s);
    return now.size() == 2 && now[0].Final && now[1].Final;
  }));
  items = h.Items(t0 + 4s);
  EXPECT_EQ(items[0].Text, "words 1");
  // The first record of the new session has no start flag and its number, 7, is below 101, yet it
  // opens a segment at its own time.
  EXPECT_EQ(items[1].Start, t0 + 3s);
  EXPECT_EQ(items[1].Text, "words 2");
}

TEST(Hearing, LanguageCodes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"zh-Hans", "zh"},       {"ZH_tw", "zh"},      {"en_US.UTF-8", "en"},
      {"C.UTF-8", "c"},        {"de_DE@euro", "de"}, {" fr ", "fr"},
      {"../../etc", ""},       {"z/h", ""},          {"", ""},
      {"toolonglanguage", ""}, {"zh1", ""},
  };
  // The code is trimmed, cut at the first separator (- _ . @) and lower-cased; if the rest is too
  // long or not all letters, the result is empty. So ZH_tw gives zh, and zh1 gives nothing.
  for (auto& c : cases) EXPECT_EQ(langCode(c.in), c.want) << c.in;
}

// Restores an environment variable when the test ends.
struct EnvGuard {
  std::string name;
  // Empty means the variable was not set, which differs from set to an empty string. The copy is
  // needed because setenv may invalidate what getenv returned.
  std::optional<std::string> old;
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  void set(const char* v) {
    if (v)
      ::setenv(name.c_str(), v, 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(Hearing, SystemSecondTakesTheFirstPreferredLanguageThatIsNotEnglish) {
#ifdef __APPLE__
  GTEST_SKIP() << "on macOS the preferred languages come from defaults first";
#endif
  EnvGuard language("LANGUAGE"), all("LC_ALL"), lang("LANG");
  struct Case {
    const char *language, *all, *lang, *want;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh"},   {"en_GB:de", nullptr, "zh_CN.UTF-8", "de"},
      {nullptr, "C.UTF-8", "ja_JP.UTF-8", "ja"}, {nullptr, "fr_FR.UTF-8", "ja_JP.UTF-8", "fr"},
      {nullptr, nullptr, "POSIX", ""},           {"en", nullptr, "en_US.UTF-8", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  // LANGUAGE is a colon-separated list, so en_GB:de skips English and gives de. LC_ALL comes
  // before LANG, but C.UTF-8 names no language, so ja_JP from LANG is used.
  for (auto& c : cases) {
    language.set(c.language);
    all.set(c.all);
    lang.set(c.lang);
    EXPECT_EQ(systemSecond(), c.want) << (c.language ? c.language : "-") << " "
                                      << (c.all ? c.all : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(Hearing, ModelPathIsInTheAgentHome) {
  EXPECT_EQ(modelPath("/home/u/.tapline"), "/home/u/.tapline/whisper/ggml-base.bin");
}

}  // namespace
}  // namespace tapline::board
