#include "screen.h"

#include <algorithm>
#include <cmath>

namespace sim {

const std::vector<App>& apps() {
  static const std::vector<App> list{
      {"Notes", {255, 204, 0}},      {"Browser", {0, 122, 255}},  {"Mail", {52, 170, 220}},
      {"Photos", {255, 149, 0}},     {"Camera", {90, 90, 95}},    {"Clock", {20, 20, 20}},
      {"Maps", {76, 217, 100}},      {"Weather", {88, 86, 214}},  {"Music", {255, 45, 85}},
      {"Settings", {142, 142, 147}}, {"Calendar", {255, 59, 48}}, {"Files", {0, 90, 200}},
      {"Phone", {52, 199, 89}},      {"Messages", {48, 209, 88}}, {"Wallet", {30, 30, 30}},
      {"Health", {255, 55, 95}},
  };
  return list;
}

namespace {

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kPanel{38, 38, 38};
constexpr Rgb kButtonBack{45, 45, 45};
// A dark dot with a light rim, as the real pointer shows from afar: on any
// background at least one of the two stands out, so a moved pointer is seen.
constexpr Rgb kPointer{90, 90, 90};
constexpr Rgb kPointerRim{235, 235, 235};

int at(double fraction, int size) {
  return static_cast<int>(std::lround(fraction * size));
}

// Text scale so that labels keep their size relative to the screen width.
int scaleFor(int W, double cellsPerWidth) {
  return std::max(1, static_cast<int>(W / cellsPerWidth));
}

}  // namespace

Layout Layout::forSize(int W, int H) {
  Layout l;
  l.W = W;
  l.H = H;
  l.statusBarH = at(0.05, H);
  l.iconHalf = at(0.085, W);
  for (size_t i = 0; i < apps().size(); i++) {
    int col = static_cast<int>(i % 4), row = static_cast<int>(i / 4);
    l.icons.emplace_back(at(0.14 + 0.24 * col, W), at(0.13, H) + row * at(0.125, H));
  }
  // The button rests at the right edge, below the grid, and looks the way the
  // real one does from afar: a dark rounded square with three concentric
  // discs whose brightness steps down outward.
  l.buttonX = 0.925 * W;
  l.buttonY = 0.70 * H;
  l.buttonHalf = 0.065 * W;

  // The menu: a dark square panel in the middle, Home at its centre, four more
  // items in its corners.
  int cx = W / 2, cy = H / 2, half = at(0.4, W);
  l.panelX0 = cx - half;
  l.panelX1 = cx + half;
  l.panelY0 = cy - half;
  l.panelY1 = cy + half;
  l.homeX = cx;
  l.homeY = cy;
  l.homeDot = 0.022 * W;
  int dx = at(0.22, W);
  l.menuItems = {{"Notices", {cx - dx, cy - at(0.30, W)}},
                 {"Control", {cx + dx, cy - at(0.30, W)}},
                 {"Device", {cx - dx, cy + at(0.25, W)}},
                 {"Custom", {cx + dx, cy + at(0.25, W)}}};

  l.fieldX0 = at(0.06, W);
  l.fieldX1 = at(0.94, W);
  l.fieldY0 = at(0.12, H);
  l.fieldY1 = at(0.40, H);
  l.pointerRadius = 0.0085 * W;

  l.listY0 = at(0.12, H);
  l.rowH = at(0.07, H);
  l.rows = 40;
  return l;
}

int Layout::maxScroll() const {
  return std::max(0, listY0 + rows * rowH - H);
}

namespace {

void drawStatusBar(Canvas& c, const Layout& l, Rgb ink) {
  int s = scaleFor(l.W, 195);
  c.text(at(0.08, l.W), (l.statusBarH - Canvas::textHeight(s)) / 2, "9:41", s, ink);
  int bw = at(0.07, l.W), bh = at(0.032, l.W);
  int bx = l.W - at(0.06, l.W) - bw, by = (l.statusBarH - bh) / 2;
  c.frame(bx, by, bx + bw, by + bh, std::max(1, s / 2), ink);
  c.rect(bx + s, by + s, bx + bw * 3 / 4, by + bh - s, ink);
}

void drawHome(Canvas& c, const Layout& l) {
  c.verticalGradient(Rgb{40, 60, 120}, Rgb{90, 40, 110});
  drawStatusBar(c, l, kWhite);
  int letter = scaleFor(l.W, 90);
  int label = scaleFor(l.W, 290);
  for (size_t i = 0; i < apps().size(); i++) {
    auto [x, y] = l.icons[i];
    int h = l.iconHalf;
    c.roundRect(x - h, y - h, x + h, y + h, h / 3, apps()[i].colour);
    c.textCentred(x, y - Canvas::textHeight(letter) / 2, apps()[i].name.substr(0, 1), letter,
                  kWhite);
    c.textCentred(x, y + h + at(0.015, l.W), apps()[i].name, label, kWhite);
  }
}

void drawNotes(Canvas& c, const Layout& l, const UiState& s) {
  c.fill(Rgb{250, 250, 250});
  drawStatusBar(c, l, Rgb{0, 0, 0});
  int title = scaleFor(l.W, 130);
  c.text(l.fieldX0, at(0.065, l.H), "Notes", title, Rgb{0, 0, 0});
  Rgb border = s.focused ? Rgb{0, 122, 255} : Rgb{200, 200, 200};
  c.rect(l.fieldX0, l.fieldY0, l.fieldX1, l.fieldY1, kWhite);
  int t = std::max(2, l.W / 300);
  c.frame(l.fieldX0, l.fieldY0, l.fieldX1, l.fieldY1, t, border);

  int ts = scaleFor(l.W, 234);
  int pad = at(0.03, l.W);
  int advance = 6 * ts, lineH = 10 * ts;
  int perLine = std::max(1, (l.fieldX1 - l.fieldX0 - 2 * pad) / advance);
  if (s.text.empty() && !s.focused) {
    c.text(l.fieldX0 + pad, l.fieldY0 + pad, "Tap to type", ts, Rgb{170, 170, 170});
    return;
  }
  int x = l.fieldX0 + pad, y = l.fieldY0 + pad;
  for (size_t i = 0; i < s.text.size(); i += static_cast<size_t>(perLine)) {
    if (y + lineH > l.fieldY1 - pad) break;  // the field shows the first lines only
    std::string_view line = std::string_view(s.text).substr(i, static_cast<size_t>(perLine));
    c.text(x, y, line, ts, Rgb{0, 0, 0});
    if (i + static_cast<size_t>(perLine) < s.text.size()) y += lineH;
  }
  if (s.focused) {
    size_t onLine = s.text.size() % static_cast<size_t>(perLine);
    if (onLine == 0 && !s.text.empty()) onLine = static_cast<size_t>(perLine);
    int cx = x + static_cast<int>(onLine) * advance;
    c.rect(cx, y - ts, cx + std::max(2, ts / 2), y + 8 * ts, Rgb{0, 122, 255});
  }
}

void drawOtherApp(Canvas& c, const Layout& l, const App& app) {
  // A light tint of the app's colour, as most apps look: the grey pointer stands
  // out on it the way it does on a real phone (a mid-grey page would hide it).
  Rgb bg{static_cast<uint8_t>(app.colour.r / 4 + 180), static_cast<uint8_t>(app.colour.g / 4 + 180),
         static_cast<uint8_t>(app.colour.b / 4 + 180)};
  c.fill(bg);
  drawStatusBar(c, l, Rgb{0, 0, 0});
  c.textCentred(l.W / 2, l.H / 2, app.name, scaleFor(l.W, 100), Rgb{0, 0, 0});
}

bool isListApp(int app) {
  return app >= 0 && apps()[static_cast<size_t>(app)].name == "Mail";
}

// Rows of messages whose shading and labels move with the scroll offset, so that a
// scroll changes the picture the way a real list does.
void drawList(Canvas& c, const Layout& l, const UiState& s) {
  c.fill(Rgb{242, 242, 247});
  int label = scaleFor(l.W, 200);
  for (int i = 0; i < l.rows; i++) {
    int y0 = l.listY0 + i * l.rowH - s.scroll;
    if (y0 + l.rowH <= l.statusBarH || y0 >= l.H) continue;
    Rgb row = i % 2 ? Rgb{255, 255, 255} : Rgb{225, 232, 245};
    c.rect(0, std::max(y0, l.statusBarH), l.W, y0 + l.rowH, row);
    c.disc(at(0.08, l.W), y0 + l.rowH / 2.0, 0.03 * l.W, apps()[2].colour);
    c.text(at(0.15, l.W), y0 + (l.rowH - Canvas::textHeight(label)) / 2,
           "Message " + std::to_string(i + 1), label, Rgb{0, 0, 0});
  }
  c.rect(0, 0, l.W, l.statusBarH, Rgb{242, 242, 247});
  drawStatusBar(c, l, Rgb{0, 0, 0});
  c.text(at(0.06, l.W), at(0.065, l.H), "Mail", scaleFor(l.W, 130), Rgb{0, 0, 0});
}

void drawButton(Canvas& c, const Layout& l) {
  double x = l.buttonX, y = l.buttonY, h = l.buttonHalf;
  c.roundRect(static_cast<int>(x - h), static_cast<int>(y - h), static_cast<int>(x + h),
              static_cast<int>(y + h), static_cast<int>(0.025 * l.W), kButtonBack);
  c.disc(x, y, 0.0535 * l.W, Rgb{135, 135, 135});
  c.disc(x, y, 0.0445 * l.W, Rgb{190, 190, 190});
  c.disc(x, y, 0.036 * l.W, Rgb{245, 245, 245});
}

void drawMenu(Canvas& c, const Layout& l) {
  c.roundRect(l.panelX0, l.panelY0, l.panelX1, l.panelY1, at(0.06, l.W), kPanel);
  int label = scaleFor(l.W, 290);
  int labelGap = at(0.06, l.W);
  // Home: a solid white dot with its name well below it.
  c.disc(l.homeX, l.homeY, l.homeDot, kWhite);
  c.textCentred(static_cast<int>(l.homeX), static_cast<int>(l.homeY) + labelGap, "Home", label,
                kWhite);
  // The others: outlined squares, so that only Home is a dot.
  int half = at(0.022, l.W), t = std::max(2, l.W / 250);
  for (const auto& [name, pos] : l.menuItems) {
    auto [x, y] = pos;
    c.frame(x - half, y - half, x + half, y + half, t, kWhite);
    c.textCentred(x, y + labelGap, name, label, kWhite);
  }
}

bool inside(double x, double y, int x0, int y0, int x1, int y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

}  // namespace

void render(const Layout& l, const UiState& s, video::Image& out) {
  if (out.width != l.W || out.height != l.H) out = video::Image(l.W, l.H);
  Canvas c(out);
  if (s.app < 0)
    drawHome(c, l);
  else if (apps()[static_cast<size_t>(s.app)].name == "Notes")
    drawNotes(c, l, s);
  else if (isListApp(s.app))
    drawList(c, l, s);
  else
    drawOtherApp(c, l, apps()[static_cast<size_t>(s.app)]);
  if (s.menuOpen)
    drawMenu(c, l);
  else if (s.buttonShown)
    drawButton(c, l);
  if (s.pointerShown) {
    c.disc(s.px, s.py, l.pointerRadius, kPointerRim);
    c.disc(s.px, s.py, l.pointerRadius * 0.75, kPointer);
  }
}

bool hasList(const UiState& s) {
  return isListApp(s.app) && !s.menuOpen;
}

bool drag(const Layout& l, UiState& s, double dy) {
  if (!hasList(s)) return false;
  s.scroll = std::clamp(s.scroll - static_cast<int>(std::lround(dy)), 0, l.maxScroll());
  return true;
}

namespace {

bool onButton(const Layout& l, const UiState& s, double x, double y) {
  return s.buttonShown && std::abs(x - l.buttonX) <= l.buttonHalf &&
         std::abs(y - l.buttonY) <= l.buttonHalf;
}

int iconAt(const Layout& l, double x, double y) {
  for (size_t i = 0; i < l.icons.size(); i++) {
    auto [ix, iy] = l.icons[i];
    if (std::abs(x - ix) <= l.iconHalf && std::abs(y - iy) <= l.iconHalf)
      return static_cast<int>(i);
  }
  return -1;
}

bool onMenuHome(const Layout& l, double x, double y) {
  return std::hypot(x - l.homeX, y - l.homeY) <= 0.07 * l.W;
}

}  // namespace

std::string hitName(const Layout& l, const UiState& s, double x, double y) {
  if (s.menuOpen) return onMenuHome(l, x, y) ? "menu:Home" : "menu";
  if (onButton(l, s, x, y)) return "button";
  if (s.app < 0) {
    int i = iconAt(l, x, y);
    return i < 0 ? "nothing" : "icon:" + apps()[static_cast<size_t>(i)].name;
  }
  if (apps()[static_cast<size_t>(s.app)].name == "Notes" &&
      inside(x, y, l.fieldX0, l.fieldY0, l.fieldX1, l.fieldY1))
    return "field";
  if (isListApp(s.app) && y >= l.statusBarH) return "list";
  return "nothing";
}

void goHomeScreen(UiState& s) {
  s.app = -1;
  s.menuOpen = false;
  s.focused = false;
}

void tap(const Layout& l, UiState& s, double x, double y) {
  if (s.menuOpen) {
    if (onMenuHome(l, x, y))
      goHomeScreen(s);
    else
      s.menuOpen = false;  // other items and taps outside just close the menu
    return;
  }
  if (onButton(l, s, x, y)) {
    s.menuOpen = true;
    return;
  }
  if (s.app < 0) {
    int i = iconAt(l, x, y);
    if (i >= 0) {
      s.app = i;
      s.focused = false;
      s.scroll = 0;
    }
    return;
  }
  if (apps()[static_cast<size_t>(s.app)].name == "Notes")
    s.focused = inside(x, y, l.fieldX0, l.fieldY0, l.fieldX1, l.fieldY1);
}

}  // namespace sim
