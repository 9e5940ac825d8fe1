#pragma once
// Handing things to the desktop: a URL (mailto:, https:) to its default program,
// a file to the file manager. The platform's opener program is started and not
// waited for; a missing opener is an error the caller can word for the user.

#include <string>

#include "base/result.h"

namespace base {

// The opener program's name on this platform ("xdg-open", or "open" on macOS).
const char* openerName();
// Opens a URL or a file with the desktop's default program.
Status openWithDesktop(const std::string& target);
// Shows a file in the file manager (on Linux: opens its folder).
Status revealInFileManager(const std::string& path);

}  // namespace base
