#pragma once
// Finding the phone's pointer, the AssistiveTouch button and its menu's Home item
// in mirrored frames. Pure functions over 8-bit grey pictures; positions come back
// as fractions of the frame (0..1 from the top-left corner).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tapline/video/image.h"

namespace tapline::pointer {

// A grey picture: width x height luma bytes, row-major, row 0 at the top.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  // Luma at (x, y); the caller keeps (x, y) inside the picture.
  int at(int x, int y) const { return pix[static_cast<size_t>(y) * width + x]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }

  // Median luma of n samples on a ring of radius r (pixels, usually a fraction of the
  // width, so not whole) and how many samples lie within tol of it. Not ok when a
  // sample falls outside the picture.
  struct Ring {
    int median = 0;
    int within = 0;
    bool ok = false;
  };
  Ring circle(int cx, int cy, int n, int tol, double r) const;
  // Directions (of n) where the luma at the inner radius r1 exceeds the luma at the
  // outer radius r2 by at least threshold. Not ok when a sample falls outside.
  struct Steps {
    int count = 0;
    bool ok = false;
  };
  Steps steps(int cx, int cy, int n, int threshold, double r1, double r2) const;
};

struct Found {
  bool found = false;
  double x = 0, y = 0;  // fractions of the frame
  // LocateBack: the blob's width less its height, as a fraction of the frame's
  // width. A round pointer seen at both places makes a blob one move wider than
  // tall, so this is how far it went between the two pictures; about zero when
  // one picture shows the pointer at neither place (a picture older than a move).
  double moved = 0;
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
// The biggest group (by points) of points whose cells of cell x cell pixels touch,
// diagonals included. Equal groups: the one found first wins.
std::vector<Point> biggestBlob(const std::vector<Point>& points, int cell);
// How strongly (x, y) looks like the centre of the AssistiveTouch button: 0 = not.
int assistiveButtonAt(const Gray& g, int x, int y);
Found FindAssistiveButton(Frame frame);
// A solid white dot on the menu's dark background, centred at (x, y).
bool homeIconAt(const Gray& g, int x, int y);
Found FindAssistiveHome(Frame frame);

}  // namespace tapline::pointer
