/*
 * Draws by overwriting pixels in the caller's image with opaque colour, so a later call covers an
 * earlier one. Bars, gradients and text are built from rect, which clips to the picture; disc
 * clips its own row spans because put does not check bounds.
 */
#include "canvas.h"

#include <algorithm>
#include <cmath>

#include "font.h"

namespace sim {

void Canvas::fill(Rgb c) { rect(0, 0, width(), height(), c); }

void Canvas::verticalGradient(Rgb top, Rgb bottom) {
  int h = height();
  for (int y = 0; y < h; y++) {
    auto mix = [&](uint8_t a, uint8_t b) {
      // The difference is taken as int and may be negative: from 200 to 100 over 101 rows, row 50
      // gets 150. The max avoids dividing by zero for a single row.
      return static_cast<uint8_t>(a + (b - a) * y / std::max(1, h - 1));
    };
    rect(0, y, width(), y + 1, Rgb{mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)});
  }
}

void Canvas::rect(int x0, int y0, int x1, int y1, Rgb c) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width());
  y1 = std::min(y1, height());
  // Leaves before at() is asked for a column outside the picture; an empty row range simply skips
  // the loop.
  if (x0 >= x1) return;
  for (int y = y0; y < y1; y++) {
    uint8_t* p = img_.at(x0, y);
    for (int x = x0; x < x1; x++, p += 4) {
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
    }
  }
}

void Canvas::frame(int x0, int y0, int x1, int y1, int t, Rgb c) {
  rect(x0, y0, x1, y0 + t, c);
  rect(x0, y1 - t, x1, y1, c);
  rect(x0, y0, x0 + t, y1, c);
  rect(x1 - t, y0, x1, y1, c);
}

void Canvas::roundRect(int x0, int y0, int x1, int y1, int radius, Rgb c) {
  // Limits the radius to half the shorter side, so that opposite corners do not cross.
  radius = std::min({radius, (x1 - x0) / 2, (y1 - y0) / 2});
  rect(x0 + radius, y0, x1 - radius, y1, c);
  rect(x0, y0 + radius, x0 + radius, y1 - radius, c);
  rect(x1 - radius, y0 + radius, x1, y1 - radius, c);
  double r = radius;
  // Pixel centres sit at whole coordinates, hence the half-pixel shift: for a box from 0 to 10
  // with radius 3, the centres are 2.5 and 6.5 and the discs reach exactly pixels 0 and 9.
  disc(x0 + r - 0.5, y0 + r - 0.5, r, c);
  disc(x1 - r - 0.5, y0 + r - 0.5, r, c);
  disc(x0 + r - 0.5, y1 - r - 0.5, r, c);
  disc(x1 - r - 0.5, y1 - r - 0.5, r, c);
}

void Canvas::disc(double cx, double cy, double r, Rgb c) {
  int y0 = std::max(0, static_cast<int>(std::floor(cy - r)));
  int y1 = std::min(height() - 1, static_cast<int>(std::ceil(cy + r)));
  for (int y = y0; y <= y1; y++) {
    double dy = y - cy;
    // Half the row's width comes from Pythagoras: with r 5 and dy 3 it is 4. Rows that the
    // rounding put outside the circle give a negative value and are skipped.
    double span = r * r - dy * dy;
    if (span < 0) continue;
    double half = std::sqrt(span);
    int xa = std::max(0, static_cast<int>(std::ceil(cx - half)));
    int xb = std::min(width() - 1, static_cast<int>(std::floor(cx + half)));
    for (int x = xa; x <= xb; x++) put(x, y, c);
  }
}

int Canvas::textWidth(std::string_view s, int scale) {
  if (s.empty()) return 0;
  // The gap after the last glyph is not counted: two characters at scale 2 take 2 * 6 * 2 - 2 = 22
  // pixels.
  return static_cast<int>(s.size()) * (kGlyphCols + 1) * scale - scale;
}

int Canvas::textHeight(int scale) { return kGlyphRows * scale; }

void Canvas::text(int x, int y, std::string_view s, int scale, Rgb c) {
  for (char ch : s) {
    const auto& rows = glyph(ch);
    // The highest of a row's five bits is the leftmost column, so column 0 tests bit 4.
    for (int r = 0; r < kGlyphRows; r++)
      for (int col = 0; col < kGlyphCols; col++)
        if (rows[static_cast<size_t>(r)] & (1 << (kGlyphCols - 1 - col)))
          rect(x + col * scale, y + r * scale, x + (col + 1) * scale, y + (r + 1) * scale, c);
    x += (kGlyphCols + 1) * scale;
  }
}

void Canvas::textCentred(int cx, int y, std::string_view s, int scale, Rgb c) {
  text(cx - textWidth(s, scale) / 2, y, s, scale, c);
}

}  // namespace sim
