#pragma once
// Finding the phone's pointer, the AssistiveTouch button and its menu's Home item
// in mirrored frames. Pure functions over 8-bit grey pictures; positions come back
// as fractions of the frame (0..1 from the top-left corner).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "video/image.h"

namespace tapline::pointer {

// A grey picture: width x height luma bytes, row-major, row 0 at the top.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  // Median luma on a ring and how many samples lie within tol of it.
  struct Ring {
    int median = 0;
    int within = 0;
    bool ok = false;
  };
  Ring circle(int cx, int cy, int n, int tol, int r) const;
  // Directions (of n) whose luma steps by more than threshold between radii r1 and r2.
  struct Steps {
    int count = 0;
    bool ok = false;
  };
  Steps steps(int cx, int cy, int n, int threshold, int r1, int r2) const;
};

struct Found {
  bool found = false;
  double x = 0, y = 0;  // fractions of the frame
};

using Frame = const video::Image*;  // may be null: "absent"

Gray ToGray(const video::Image& frame);
// True when a and b differ in more than fraction f of a 64 x 64 sample grid.
bool Changed(Frame a, Frame b, double f);
// The pointer as the small blob that moved between before and after (confirmed by
// back when given), searched in the box of half-sizes hx, hy around (cx, cy).
Found LocateBack(Frame before, Frame after, Frame back, double cx, double cy, double shift,
                 double hx, double hy);
using Point = std::pair<int, int>;
std::vector<Point> biggestBlob(const std::vector<Point>& points, int cell);
int assistiveButtonAt(const Gray& g, int x, int y);
Found FindAssistiveButton(Frame frame);
bool homeIconAt(const Gray& g, int x, int y);
Found FindAssistiveHome(Frame frame);

}  // namespace tapline::pointer
