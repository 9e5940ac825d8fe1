#pragma once
// What the back end needs from the window shell: push a named event to every page,
// and tell whether any page is left (watchers end when none is).

#include <string_view>

#include <nlohmann/json.hpp>

namespace rudix::commands {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sent to every open page; an event nobody receives is simply dropped.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // False once the window (or the process, without a window) is closing.
  virtual bool open() const = 0;
};

// Event names.
inline constexpr std::string_view kFlashProgress = "flash://progress";
inline constexpr std::string_view kFlashDone = "flash://done";
inline constexpr std::string_view kDeviceChanged = "device://changed";
inline constexpr std::string_view kDeviceError = "device://error";
inline constexpr std::string_view kBoardStatus = "board://status";

}  // namespace rudix::commands
