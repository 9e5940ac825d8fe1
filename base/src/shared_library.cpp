#include "base/shared_library.h"

#include <dlfcn.h>

namespace base {

namespace {

// dlerror's text, which already names the file and the cause.
std::string loaderError(const std::string& fallback) {
  const char* why = ::dlerror();
  return why ? why : fallback;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& file) {
  // RTLD_LOCAL keeps the library's symbols (and those of everything it pulls in)
  // away from the ones this program carries itself.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Error(loaderError(file + ": cannot be loaded"));
  return SharedLibrary(handle, file);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) return Error(file_ + " has no " + name);
  return address;
}

}  // namespace base
