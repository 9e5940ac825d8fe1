// macOS names a library's interface version before the suffix: lib<name>.<version>.dylib.
#include "base/shared_library.h"

namespace base {

std::string sharedLibraryFile(const std::string& name, const std::string& version) {
  return "lib" + name + "." + version + ".dylib";
}

}  // namespace base
