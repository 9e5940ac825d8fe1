#include <algorithm>
#include <cmath>

#include "tapline/pointer/pointer.h"

namespace tapline::pointer {

int absScale(double v) {
  // std::lround rounds halves away from zero.
  return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * kAbsMax));
}

// The pen's axes follow the phone's natural orientation; the screen turns under it.
int absX(int r, double x, double y) {
  switch (r & 3) {
    case 1:
      return absScale(1 - y);
    case 2:
      return absScale(1 - x);
    case 3:
      return absScale(y);
    default:
      return absScale(x);
  }
}

int absY(int r, double x, double y) {
  switch (r & 3) {
    case 1:
      return absScale(x);
    case 2:
      return absScale(1 - y);
    case 3:
      return absScale(1 - x);
    default:
      return absScale(y);
  }
}

}  // namespace tapline::pointer
