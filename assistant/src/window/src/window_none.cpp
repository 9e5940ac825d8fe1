// Builds without a native web view: the page goes to the browser instead.
#include "rudix/window/window.h"

namespace rudix::window {

bool native_available() {
  return false;
}

base::Status run_native(const std::string&, const WindowSpec&) {
  return base::Error("this build has no native window");
}

void quit() {}

std::string native_user_agent(std::string_view) {
  return "";
}

}  // namespace rudix::window
