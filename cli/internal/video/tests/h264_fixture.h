#pragma once
// Test streams: a few seconds of ffmpeg's test pattern as access units, the way
// the board would send them (parameter sets first, one picture per unit).

#include <string>
#include <vector>

#include "base/process.h"
#include "tapline/video/chunk.h"

namespace tapline::video::testing {

// Annex B NAL units of a stream, start codes included.
inline std::vector<std::string> nalUnits(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<std::string> out;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    out.push_back(s.substr(starts[k], end - starts[k]));
  }
  return out;
}

inline int nalType(const std::string& nal) {
  size_t at = nal[2] == 1 ? 3 : 4;
  return static_cast<uint8_t>(nal[at]) & 0x1f;
}

// SPS/PPS become one configuration unit; SEI and delimiters ride with the next picture.
inline std::vector<AU> accessUnits(const std::string& annexB, uint32_t firstTS, uint32_t stepTS) {
  std::vector<AU> units;
  std::string config, prefix;
  uint32_t ts = firstTS;
  for (const auto& nal : nalUnits(annexB)) {
    int t = nalType(nal);
    if (t == 7 || t == 8) {
      config += nal;
    } else if (t == 1 || t == 5) {
      if (!config.empty()) {
        units.push_back(AU{kFlagConfig, 0, config});
        config.clear();
      }
      units.push_back(AU{static_cast<uint8_t>(t == 5 ? kFlagKey : 0), ts, prefix + nal});
      prefix.clear();
      ts += stepTS;
    } else if (t != 9) {
      prefix += nal;
    }
  }
  return units;
}

// frames pictures of w x h, a key frame every gop pictures, one slice each.
inline std::vector<AU> testStream(int w, int h, int frames, int gop, uint32_t firstTS = 1000,
                                  uint32_t stepTS = 40) {
  auto out = base::proc::run(
      base::Context::background(), "ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25", "-frames:v",
       std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-bf",
       "0", "-g", std::to_string(gop), "-pix_fmt", "yuv420p", "-f", "h264", "pipe:1"},
      "", std::chrono::seconds(60));
  if (!out.ok() || out->exitCode != 0) return {};
  return accessUnits(out->out, firstTS, stepTS);
}

}  // namespace tapline::video::testing
