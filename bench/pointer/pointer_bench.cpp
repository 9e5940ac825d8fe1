// What the pointer vision routines cost on full 1170 x 2532 frames drawn by the
// simulated phone (home screen, open AssistiveTouch menu, a pointer moved by 12
// units). Calibration runs each of them several times per probe.
#include <benchmark/benchmark.h>

#include <string>

#include "sim/phone/phone.h"
#include "tapline/pointer/vision.h"

namespace {

using namespace tapline;
using video::ImagePtr;

constexpr int kW = 1170, kH = 2532, kUnitsPerWidth = 800;

struct Frames {
  ImagePtr home, menu;           // button visible / menu open
  ImagePtr before, after, back;  // pointer moved 12 units right and back
  ImagePtr scrolled;             // every row different: an app opened
  ImagePtr notesMenu;            // the menu open over the white notes app
  double px = 0, py = 0;         // pointer before the move, pixels
};

std::string move(int dx, int dy) {
  return "move " + std::to_string(dx) + " " + std::to_string(dy);
}

const Frames& frames() {
  static const Frames f = [] {
    sim::PhoneOptions o;
    o.width = kW;
    o.height = kH;
    o.unitsPerWidth = kUnitsPerWidth;
    sim::Phone phone(o, [](std::string) {});
    Frames r;
    phone.command("home");
    phone.command(move(300, 0));
    phone.command(move(0, 950));
    r.home = phone.render();
    r.before = r.home;
    auto [px, py] = phone.pointer();
    r.px = px, r.py = py;
    phone.command(move(12, 0));
    r.after = phone.render();
    phone.command(move(-12, 0));
    r.back = phone.render();
    // Open the menu from the button at the right edge, then move off the panel.
    pointer::Found b = pointer::FindAssistiveButton(r.home.get());
    phone.command("home");
    phone.command(move(static_cast<int>(b.x * kUnitsPerWidth), 0));
    phone.command(move(0, static_cast<int>(b.y * kH * kUnitsPerWidth / kW)));
    phone.command("click");
    phone.command("home");
    r.menu = phone.render();
    // Another app: nearly every sample changes.
    phone.command("click");  // closes the menu
    phone.command(move(100, 240));
    phone.command("click");
    r.scrolled = phone.render();
    // The menu over the notes app: nearly every pixel of the picture is white.
    phone.command("home");
    phone.command(move(static_cast<int>(b.x * kUnitsPerWidth), 0));
    phone.command(move(0, static_cast<int>(b.y * kH * kUnitsPerWidth / kW)));
    phone.command("click");
    phone.command("home");
    r.notesMenu = phone.render();
    return r;
  }();
  return f;
}

void BM_ToGray(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) {
    pointer::Gray g = pointer::ToGray(*f.home);
    benchmark::DoNotOptimize(g.pix.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_ToGray)->Unit(benchmark::kMillisecond);

void BM_ChangedSame(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state)
    benchmark::DoNotOptimize(pointer::Changed(f.before.get(), f.back.get(), 0.05));
}
BENCHMARK(BM_ChangedSame)->Unit(benchmark::kMicrosecond);

void BM_ChangedOtherScreen(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state)
    benchmark::DoNotOptimize(pointer::Changed(f.home.get(), f.scrolled.get(), 0.05));
}
BENCHMARK(BM_ChangedOtherScreen)->Unit(benchmark::kMicrosecond);

// findPointer: the whole screen with a back frame.
void BM_LocateBackWholeScreen(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) {
    auto r = pointer::LocateBack(f.before.get(), f.after.get(), f.back.get(), 0.5, 0.5,
                                 12.0 / kUnitsPerWidth, 0.5, 0.5);
    if (!r.found) state.SkipWithError("pointer not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LocateBackWholeScreen)->Unit(benchmark::kMillisecond);

// measure: a box around the aimed-at point, no back frame.
void BM_LocateBackNearTarget(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) {
    auto r = pointer::LocateBack(f.before.get(), f.after.get(), nullptr, f.px / kW, f.py / kH,
                                 12.0 / kUnitsPerWidth, 0.12, 0.08);
    if (!r.found) state.SkipWithError("pointer not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LocateBackNearTarget)->Unit(benchmark::kMillisecond);

// The worst case: a whole-screen change that must be rejected.
void BM_LocateBackRejectsScreenChange(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) {
    auto r = pointer::LocateBack(f.home.get(), f.scrolled.get(), nullptr, 0.5, 0.5, 0, 0.5, 0.5);
    if (r.found) state.SkipWithError("a screen change was taken for the pointer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LocateBackRejectsScreenChange)->Unit(benchmark::kMillisecond);

void BM_FindAssistiveButton(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) {
    auto r = pointer::FindAssistiveButton(f.home.get());
    if (!r.found) state.SkipWithError("button not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindAssistiveButton)->Unit(benchmark::kMillisecond);

void BM_FindAssistiveHome(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) {
    auto r = pointer::FindAssistiveHome(f.menu.get());
    if (!r.found) state.SkipWithError("Home item not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindAssistiveHome)->Unit(benchmark::kMillisecond);

void BM_FindAssistiveHomeOverWhiteApp(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) {
    auto r = pointer::FindAssistiveHome(f.notesMenu.get());
    if (!r.found) state.SkipWithError("Home item not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindAssistiveHomeOverWhiteApp)->Unit(benchmark::kMillisecond);

void BM_FindAssistiveHomeAbsentWhiteApp(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) benchmark::DoNotOptimize(pointer::FindAssistiveHome(f.scrolled.get()));
}
BENCHMARK(BM_FindAssistiveHomeAbsentWhiteApp)->Unit(benchmark::kMillisecond);

// On a screen without the menu: every bright pixel (text, icons) is tested and fails.
void BM_FindAssistiveHomeAbsent(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) benchmark::DoNotOptimize(pointer::FindAssistiveHome(f.home.get()));
}
BENCHMARK(BM_FindAssistiveHomeAbsent)->Unit(benchmark::kMillisecond);

}  // namespace
