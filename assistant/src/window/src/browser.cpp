#include "base/opener.h"
#include "rudix/window/window.h"

namespace rudix::window {

base::Status open_in_browser(const std::string& url) {
  return base::openWithDesktop(url);
}

}  // namespace rudix::window
