#include "base/opener.h"
#include "rudix/window/window.h"

namespace rudix::window {

base::Status open_in_browser(const std::string& url) {
  return base::openWithDesktop(url);
}

std::string user_agent_token(std::string_view version) {
  return std::string(kUserAgentProduct) + "/" + std::string(user_agent_version(version));
}

}  // namespace rudix::window
