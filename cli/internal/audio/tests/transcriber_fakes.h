#pragma once
// Pieces for tests that put stand-ins for ffmpeg and whisper.cpp behind
// audio::Local's Run: the sound ffmpeg hands back, the arguments a run was given
// and the file whisper.cpp leaves behind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"

namespace tapline::audio::fakes {

// 0.1 s of a loud 1 kHz tone, 16 kHz mono 16-bit little-endian: what ffmpeg gives
// for real sound, well above the silence threshold.
inline std::string tone() {
  std::string pcm;
  for (int i = 0; i < 1600; i++) {
    auto v = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * i / 16)));
    pcm.push_back(static_cast<char>(v & 0xFF));
    pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return pcm;
}

// The argument after flag; empty when flag is missing or comes last.
inline std::string argAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == flag) return args[i + 1];
  return "";
}

// Answers a whisper.cpp run as the program would: json in the file named by the
// run's -of prefix. A file that cannot be written fails the test.
inline void answerAsWhisper(const std::vector<std::string>& args, const std::string& json) {
  EXPECT_TRUE(base::writeFileAtomic(argAfter(args, "-of") + ".json", json).ok());
}

}  // namespace tapline::audio::fakes
