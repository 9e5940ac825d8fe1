#pragma once
// The phone's screen encoder: an ffmpeg child that takes raw RGBA pictures and
// returns H.264 in FLV, whose tags give each access unit whole and at once.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "tapline/video/chunk.h"
#include "tapline/video/image.h"

namespace sim {

namespace video = tapline::video;

// One video tag of an FLV stream.
struct FlvVideo {
  bool key = false;
  bool sequenceHeader = false;  // AVCDecoderConfigurationRecord
  std::string payload;          // after the 5-byte AVC video header
};

// Cuts a byte stream into FLV video tags as they complete.
class FlvParser {
 public:
  // Appends bytes; the tags completed by them. An error once the stream is not FLV.
  base::Result<std::vector<FlvVideo>> feed(std::string_view bytes);

 private:
  std::string buf_;
  bool headerDone_ = false;
};

// SPS and PPS of an AVCDecoderConfigurationRecord as Annex B, and its NAL length size.
base::Result<std::pair<std::string, int>> avccToAnnexB(std::string_view record);
// Length-prefixed NAL units as Annex B.
base::Result<std::string> lengthPrefixedToAnnexB(std::string_view nals, int lengthSize);

class Encoder {
 public:
  using UnitFn = std::function<void(video::AU)>;

  static base::Result<std::unique_ptr<Encoder>> start(const std::string& ffmpeg, int w, int h,
                                                      int keyIntervalMs, UnitFn onUnit);
  ~Encoder();

  // Hands one picture to the encoder (blocks while the pipe is full); its unit
  // comes out with ts. False once the encoder has gone.
  bool write(const video::Image& img, uint32_t ts);

 private:
  Encoder() = default;
  void readLoop();

  std::unique_ptr<base::proc::Child> child_;
  UnitFn onUnit_;
  std::mutex mu_;
  std::deque<uint32_t> pending_;  // timestamps of pictures written, oldest first
  bool broken_ = false;
  std::thread reader_;
};

}  // namespace sim
