#pragma once
// What the simulated phone shows and how a tap changes it.

#include <string>
#include <vector>

#include "canvas.h"
#include "tapline/video/image.h"

namespace sim {

struct App {
  std::string name;
  Rgb colour;
};

const std::vector<App>& apps();

// Every position of the drawn phone, derived from its size.
struct Layout {
  int W = 0, H = 0;
  int statusBarH = 0;
  // Home screen grid: centre of app i's icon and the icon's half size.
  std::vector<std::pair<int, int>> icons;
  int iconHalf = 0;
  // AssistiveTouch button: centre and half size of its rounded square.
  double buttonX = 0, buttonY = 0, buttonHalf = 0;
  // Its menu: the dark panel, the Home item (a white dot) and the other items.
  int panelX0 = 0, panelY0 = 0, panelX1 = 0, panelY1 = 0;
  double homeX = 0, homeY = 0, homeDot = 0;
  std::vector<std::pair<std::string, std::pair<int, int>>> menuItems;  // not Home
  // The notes app's text field.
  int fieldX0 = 0, fieldY0 = 0, fieldX1 = 0, fieldY1 = 0;
  // The mail app's list of messages: where it starts, its row height, how many.
  int listY0 = 0, rowH = 0, rows = 0;
  double pointerRadius = 0;

  // How far the list can scroll, in pixels.
  int maxScroll() const;

  static Layout forSize(int w, int h);
};

struct UiState {
  int app = -1;  // -1 = home screen
  bool menuOpen = false;
  bool focused = false;   // the text field has the keyboard
  std::string text;       // what was typed into the notes app
  double px = 0, py = 0;  // pointer, pixels
  int scroll = 0;         // the list app's scroll offset, pixels
  // Settings that change what is drawn: a phone where the pointer or the
  // AssistiveTouch button cannot be seen.
  bool pointerShown = true;
  bool buttonShown = true;

  bool operator==(const UiState&) const = default;
};

// Draws the whole screen including the pointer.
void render(const Layout& l, const UiState& s, video::Image& out);
// A click at (x, y).
void tap(const Layout& l, UiState& s, double x, double y);
void goHomeScreen(UiState& s);
// The open app shows a scrolling list.
bool hasList(const UiState& s);
// A drag of dy pixels while pressed: the list follows the finger. False when
// nothing scrolls here.
bool drag(const Layout& l, UiState& s, double dy);
// What a click at (x, y) would hit, named for test reports ("icon:Notes",
// "field", "button", "menu:Home", "menu", "list", "nothing").
std::string hitName(const Layout& l, const UiState& s, double x, double y);

}  // namespace sim
