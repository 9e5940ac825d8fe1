#include <iostream>

#include "base/opener.h"
#include "rudix/window/window.h"

namespace rudix::window {

base::Status open_in_browser(const std::string& url) {
  return base::openWithDesktop(url);
}

std::string user_agent_token(std::string_view version) {
  return std::string(kUserAgentProduct) + "/" + std::string(user_agent_version(version));
}

std::string trace_line(std::chrono::steady_clock::duration since_start, std::string_view what) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  return "rudix-window: " + std::to_string(ms) + " ms " + std::string(what);
}

void trace(const WindowSpec& spec, std::string_view what) {
  if (spec.trace) std::cerr << trace_line(std::chrono::steady_clock::now() - spec.started, what) << std::endl;
}

}  // namespace rudix::window
