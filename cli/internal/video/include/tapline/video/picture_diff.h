#pragma once
// How far one picture is from another of the same size: what tests use to tell
// "the same screen, through lossy video" from "another screen".

#include <algorithm>
#include <cstdlib>

#include "tapline/video/image.h"

namespace tapline::video {

struct PictureDiff {
  double mean = 0;         // mean absolute difference per colour byte
  double farFraction = 0;  // pixels off by more than 48 in some channel (text edges)
};

// a and b must have the same size (RGBA pixels; alpha is not compared).
inline PictureDiff pictureDiff(const Image& a, const Image& b) {
  size_t far = 0;
  double sum = 0;
  for (size_t i = 0; i < a.pix.size(); i += 4) {
    int worst = 0;
    for (size_t c = 0; c < 3; c++) {
      int diff = std::abs(a.pix[i + c] - b.pix[i + c]);
      sum += diff;
      worst = std::max(worst, diff);
    }
    if (worst > 48) far++;
  }
  PictureDiff d;
  d.mean = sum / static_cast<double>(a.pix.size() / 4 * 3);
  d.farFraction = static_cast<double>(far) / static_cast<double>(a.pix.size() / 4);
  return d;
}

}  // namespace tapline::video
