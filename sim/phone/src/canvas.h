#pragma once
// Minimal drawing on an RGBA picture: filled shapes and bitmap text, no blending.

#include <cstdint>
#include <string_view>

#include "tapline/video/image.h"

namespace sim {

namespace video = tapline::video;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

class Canvas {
 public:
  explicit Canvas(video::Image& img) : img_(img) {}

  int width() const { return img_.width; }
  int height() const { return img_.height; }

  void fill(Rgb c);
  void verticalGradient(Rgb top, Rgb bottom);
  // Half-open pixel rectangle [x0, x1) x [y0, y1), clipped.
  void rect(int x0, int y0, int x1, int y1, Rgb c);
  void frame(int x0, int y0, int x1, int y1, int thickness, Rgb c);
  void roundRect(int x0, int y0, int x1, int y1, int radius, Rgb c);
  // Every pixel whose centre lies within r of (cx, cy).
  void disc(double cx, double cy, double r, Rgb c);

  // Text in the 5 x 7 font, each font cell scale x scale pixels, one cell between glyphs.
  static int textWidth(std::string_view s, int scale);
  static int textHeight(int scale);
  void text(int x, int y, std::string_view s, int scale, Rgb c);
  void textCentred(int cx, int y, std::string_view s, int scale, Rgb c);

 private:
  void put(int x, int y, Rgb c) {
    uint8_t* p = img_.at(x, y);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = 255;
  }
  video::Image& img_;
};

}  // namespace sim
