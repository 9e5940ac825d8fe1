// ELF systems name a library by its soname: lib<name>.so.<version>.
#include "base/shared_library.h"

namespace base {

std::string sharedLibraryFile(const std::string& name, const std::string& version) {
  return "lib" + name + ".so." + version;
}

}  // namespace base
