#pragma once
// The two roundings the model uses: halves to even for fractions to units (as a
// least-surprise choice when the product lands exactly between two units), and
// halves away from zero for paced moves and pen coordinates.

#include <cmath>

namespace tapline::pointer {

inline int roundEven(double v) {
  return static_cast<int>(std::nearbyint(v));
}
inline int roundAway(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace tapline::pointer
