// Export of an intent with 20 reference screens: reading the frames, building the
// exchange file (base64) and writing it, the way "intent export --screenshots" does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "tapline/intent/intent.h"
#include "tapline/video/image.h"

using namespace tapline::intent;
namespace fs = std::filesystem;

static void BM_Export20Frames(benchmark::State& state) {
  fs::path home = fs::temp_directory_path() / ("intent_bench_" + std::to_string(::getpid()));
  fs::remove_all(home);
  // A real thumbnail's size: 480 x 1040 phone screen at quality 60.
  tapline::video::Image img(480, 1040);
  for (size_t i = 0; i < img.pix.size(); i++)
    img.pix[i] = static_cast<uint8_t>((i * 31) ^ (i >> 9));
  std::string pic = *tapline::video::encodeJpeg(img, 60);
  Intent in{.id = "6C1D2E3F-0000-4000-8000-000000000001", .name = "Bench", .prompt = "p"};
  for (int i = 1; i <= 20; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "s%02d.jpg", i);
    in.steps.push_back(Step{R"({"action": "tap", "x": 0.5, "y": 0.5})", true, name});
    (void)writeFrame(frameFolder(home.string(), in.id), name, pic);
  }
  std::string out = (home / "Bench.intent").string();
  for (auto _ : state) {
    std::string file = Encode({ItemOf(home.string(), true, in)}, "");
    (void)base::writeFileAtomic(out, file, 0600);
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(out));
  fs::remove_all(home);
}
BENCHMARK(BM_Export20Frames)->Unit(benchmark::kMillisecond);
