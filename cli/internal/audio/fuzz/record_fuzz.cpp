// Audio records as a board (or anything pretending to be one) sends them. The
// input is split into records at 0xFF 0xFF markers; the byte before each record
// supplies the loss flag and how far the clock moves, so one run walks the
// segmenter through gaps, wraps, flags and the 30 s cut, and every closed
// segment goes through the FLV writer.
#include <cstdint>
#include <string_view>

#include "tapline/audio/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::audio;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Segmenter s;
  Time now{};
  size_t frames = 0;
  for (;;) {
    auto cut = in.find("\xff\xff");
    auto rec = in.substr(0, cut);
    bool lost = false;
    if (!rec.empty()) {
      auto ctl = static_cast<uint8_t>(rec[0]);
      lost = ctl & 1;
      now += std::chrono::milliseconds((ctl >> 1) * 250);  // up to ~32 s per step
      rec.remove_prefix(1);
    }
    auto out = s.Add(now, rec, lost);
    for (const auto& seg : out.Closed) {
      if (seg.End < seg.Start) __builtin_trap();
      if (seg.Frames.empty()) __builtin_trap();  // a segment opens with a frame
      auto flv = FLV(seg.Frames);
      if (flv.size() < 13 + 21) __builtin_trap();
      frames += seg.Frames.size();
    }
    if (auto& cur = s.current(); cur && cur->Frames.empty()) __builtin_trap();
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 2);
  }
  (void)frames;
  return 0;
}
