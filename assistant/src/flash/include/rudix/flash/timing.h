#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace rudix::flash {

// How often to look for a restarting board, and how long to wait for it.
struct Timing {
  std::chrono::milliseconds poll;
  std::chrono::milliseconds limit;

  static constexpr Timing real() {
    return {std::chrono::milliseconds(500), std::chrono::seconds(60)};
  }
  static constexpr Timing mock() {
    return {std::chrono::milliseconds(10), std::chrono::milliseconds(100)};
  }
};

// Progress stages of a flash job, in the order they are reported.
enum class Stage : std::uint8_t {
  VerifyImage,
  EnterBootloader,
  ManualBoot,
  Connect,
  Erase,
  Write,
  Verify,
  Reset
};
// "verify_image", "enter_bootloader", "manual_boot", "connect", "erase", "write", "verify",
// "reset".
std::string_view stage_name(Stage stage);

using ProgressFn = std::function<void(Stage stage, int percent)>;

}  // namespace rudix::flash
