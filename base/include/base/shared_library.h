#pragma once
// Libraries loaded at run time, for the few commands that need a large library:
// every other command starts without mapping it.

#include <map>
#include <string>

#include "base/result.h"

namespace base {

// The file name under which the platform's loader finds a library by its short
// name and interface version: ("curl", "4") is "libcurl.so.4" on Linux. One
// definition per platform (platform_*.cpp).
std::string sharedLibraryFile(const std::string& name, const std::string& version);

// A library opened for good: it is never unloaded, so the functions taken from it
// stay valid for the life of the process.
class SharedLibrary {
 public:
  // Opens file (a bare name is searched the loader's usual way).
  static Result<SharedLibrary> open(const std::string& file);

  // The address of the function or object called name, or an error naming it.
  Result<void*> symbol(const char* name) const;

  // Fills *fn with the function called name; false (and why, in error) when absent.
  template <typename Fn>
  bool bind(Fn*& fn, const char* name, Error& error) const {
    auto s = symbol(name);
    if (!s.ok()) {
      error = s.error();
      return false;
    }
    fn = reinterpret_cast<Fn*>(*s);
    return true;
  }

  const std::string& file() const { return file_; }

 private:
  SharedLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
  void* handle_;
  std::string file_;
};

// Tables of a library's functions by file name, each loaded once (or the reason
// it could not be). Entries are never removed, so the pointers handed out stay
// valid for the life of the process. The caller serialises access.
template <typename Api>
class LibraryTables {
 public:
  template <typename Load>
  Result<const Api*> get(const std::string& file, Load load) {
    auto it = tables_.find(file);
    if (it == tables_.end()) it = tables_.emplace(file, load(file)).first;
    if (!it->second.ok()) return it->second.error();
    return &it->second.value();
  }

 private:
  std::map<std::string, Result<Api>> tables_;
};

}  // namespace base
