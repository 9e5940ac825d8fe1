#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tapline/audio/audio.h"

namespace tapline::audio {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(FLV, ExactBytesForThreeFrames) {
  std::string want = bytes({
      'F', 'L', 'V', 0x01,     // signature, version 1
      0x04,                    // audio only
      0x00, 0x00, 0x00, 0x09,  // header size
      0x00, 0x00, 0x00, 0x00,  // no tag before
      // AAC sequence header tag
      0x08,                    // audio tag
      0x00, 0x00, 0x06,        // data size: 0xAF 0x00 + 4 config bytes
      0x00, 0x00, 0x00, 0x00,  // timestamp 0, extended 0
      0x00, 0x00, 0x00,        // stream id
      0xAF, 0x00, 0xF8, 0xE8, 0x50, 0x00, 0x00, 0x00, 0x00, 0x11,  // previous tag size 6 + 11 = 17
      // frame 0: "AB" at 0 ms
      0x08, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0xAF, 0x01, 'A', 'B',                                              //
      0x00, 0x00, 0x00, 0x0F,                                            // 4 + 11
      // frame 1: "C" at 480 / 44.1 = 10.88 → 10 ms
      0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00,  //
      0xAF, 0x01, 'C',                                                   //
      0x00, 0x00, 0x00, 0x0E,                                            // 3 + 11
      // frame 2: empty at 960 / 44.1 = 21.77 → 21 ms
      0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00,  //
      0xAF, 0x01,                                                        //
      0x00, 0x00, 0x00, 0x0D,                                            // 2 + 11
  });
  EXPECT_EQ(FLV({"AB", "C", ""}), want);
}

TEST(FLV, TimestampsOfLateFramesUseTheUpperByte) {
  // Frame 1 541 407 plays at 1541407 × 480 / 44.1 = 16 777 219.0 ms, just past the
  // 24 bits of the timestamp field: 0x01000003 → lower 00 00 03, upper 01.
  // Empty frames keep the file small; every tag is then 11 + 2 + 4 bytes.
  const size_t index = 1'541'407;
  std::vector<std::string> frames(index + 1);
  auto flv = FLV(frames);
  const size_t first = 13 + 11 + 6 + 4;  // file header, config tag
  const size_t tag = 17;
  ASSERT_EQ(flv.size(), first + (index + 1) * tag);
  EXPECT_EQ(flv.substr(first + index * tag, tag),
            bytes({0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0xAF, 0x01,
                   0x00, 0x00, 0x00, 0x0D}));
  // The frame before, at 16 777 208.9 ms = 0x00FFFFF8, still fits in 24 bits.
  EXPECT_EQ(flv.substr(first + (index - 1) * tag + 4, 4), bytes({0xFF, 0xFF, 0xF8, 0x00}));
}

TEST(WAV, ExactHeader) {
  std::string pcm = bytes({0x01, 0x02, 0xFF, 0x7F});
  std::string want = bytes({
      'R',  'I',  'F',  'F',  40,  0,   0,   0,    // 36 + 4 bytes of data
      'W',  'A',  'V',  'E',  'f', 'm', 't', ' ',  //
      16,   0,    0,    0,                         // fmt size
      1,    0,                                     // PCM
      1,    0,                                     // mono
      0x80, 0x3E, 0,    0,                         // 16000 Hz
      0x00, 0x7D, 0,    0,                         // 32000 bytes per second
      2,    0,                                     // block align
      16,   0,                                     // bits per sample
      'd',  'a',  't',  'a',  4,   0,   0,   0,    //
      0x01, 0x02, 0xFF, 0x7F,
  });
  EXPECT_EQ(WAV(pcm, 16000), want);
  EXPECT_EQ(WAV("", 44100).substr(24, 8), bytes({0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0}));
}

std::string pcmOf(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return s;
}

TEST(Level, KnownSignals) {
  std::vector<int16_t> sine, half, full, tenth;
  for (int i = 0; i < 1600; i++) {  // 100 periods of 16 samples
    double x = std::sin(2 * std::numbers::pi * i / 16);
    sine.push_back(static_cast<int16_t>(std::lround(32767 * x)));
    half.push_back(static_cast<int16_t>(std::lround(16384 * x)));
    full.push_back(i % 2 ? 32767 : -32768);
    tenth.push_back(-3277);
  }
  struct Case {
    const char* name;
    std::string pcm;
    double db;
    double tolerance;
  };
  const Case cases[] = {
      {"nothing", "", -160, 0},
      {"one byte", "\x7f", -160, 0},
      {"silence", std::string(3200, '\0'), -160, 0},
      {"full-scale square", pcmOf(full), 0, 0.001},
      {"full-scale sine", pcmOf(sine), -3.0103, 0.001},
      {"half-scale sine", pcmOf(half), -9.0309, 0.001},
      {"constant a tenth", pcmOf(tenth), -20, 0.01},
      {"smallest step", pcmOf({1}), -90.309, 0.001},
  };
  for (const auto& c : cases) EXPECT_NEAR(Level(c.pcm), c.db, c.tolerance) << c.name;
}

TEST(Lang, Codes) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh-Hans", "zh"}, {" EN_us.UTF-8 ", "en"}, {"de", "de"}, {"", ""},
      {"-x", ""},        {"pt_BR-x", "pt"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Lang(in), want) << in;
}

}  // namespace
}  // namespace tapline::audio
