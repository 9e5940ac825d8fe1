#pragma once
// The assistant's one window. With a native web view in the build (WebKitGTK on Linux)
// the page is shown in it and the process ends when it closes; without one the page
// opens in the user's browser and the process runs until it is told to stop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rudix::window {

struct WindowSpec {
  std::string label = "main";
  std::string title = "鲁迪助手";
  int width = 1120;  // logical pixels
  int height = 720;
  int min_width = 960;
  int min_height = 640;
  std::string version;  // the assistant's version, carried in the user agent
  // With `trace`, the window reports its start-up milestones on standard error, in
  // milliseconds since `started` (the program's start): see trace_line.
  bool trace = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// One start-up milestone as the trace prints it: "rudix-window: 1234 ms <what>".
std::string trace_line(std::chrono::steady_clock::duration since_start, std::string_view what);

// Prints trace_line for `what` at this moment when the window was asked to trace its start-up.
void trace(const WindowSpec& spec, std::string_view what);

// The product token our window adds to its web view's user agent ("RudixAssistant/1.2.3");
// the page looks for it to know it may offer to close the window.
inline constexpr std::string_view kUserAgentProduct = "RudixAssistant";

// The version our window gives for the user agent: the assistant's, or "0" when unknown.
inline std::string_view user_agent_version(std::string_view version) {
  return version.empty() ? std::string_view("0") : version;
}

// The application details our window hands its web view for the user agent, joined
// as WebKit appends them: "RudixAssistant/<version>" ("0" without a version).
std::string user_agent_token(std::string_view version);

// The whole user agent the native web view would load the page with: the web view's
// own with the token appended. Empty without a native window or without a display
// (WebKit derives its own part from the display's toolkit settings).
std::string native_user_agent(std::string_view version);

// Whether this build has a native window.
bool native_available();

// Shows `url` in the native window and runs its event loop until the window closes
// or `quit()` is called from another thread. Only when native_available().
base::Status run_native(const std::string& url, const WindowSpec& spec);

// Ends run_native's loop from any thread (a signal handler's helper thread, say).
void quit();

// The page that sends a browser on to `url`, written as `home`/.rudix-assistant/
// open-page.html: the folder made 0700 when missing, the file 0600, both through the
// path guard. Returns the file.
base::Result<std::filesystem::path> write_launch_page(const std::filesystem::path& home,
                                                      std::string_view url);

// Opens `url` in the user's default browser without putting it in a process argument,
// which every local user can read: the platform's opener is handed the launch page
// above instead. Returns the page, for the caller to remove when it quits.
base::Result<std::filesystem::path> open_in_browser(const std::string& url,
                                                    const std::filesystem::path& home);

}  // namespace rudix::window
