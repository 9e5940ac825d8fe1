// Loading a library at run time: found, a function taken from it works, and
// every way it can be missing is an error that names what was missing.
#include "base/shared_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

// The C maths library: present wherever the C++ runtime is.
std::string mathLibrary() {
#ifdef __APPLE__
  return "/usr/lib/libSystem.B.dylib";
#else
  return base::sharedLibraryFile("m", "6");
#endif
}

TEST(SharedLibrary, FunctionFromALoadedLibraryIsCallable) {
  auto lib = base::SharedLibrary::open(mathLibrary());
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  double (*hypotenuse)(double, double) = nullptr;
  base::Error why;
  ASSERT_TRUE(lib->bind(hypotenuse, "hypot", why)) << why.message();
  EXPECT_DOUBLE_EQ(hypotenuse(3, 4), 5);
}

TEST(SharedLibrary, MissingFunctionIsNamed) {
  auto lib = base::SharedLibrary::open(mathLibrary());
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  void (*fn)() = nullptr;
  base::Error why;
  EXPECT_FALSE(lib->bind(fn, "no_such_function_here", why));
  EXPECT_EQ(fn, nullptr);
  EXPECT_NE(why.message().find("no_such_function_here"), std::string::npos) << why.message();
}

TEST(SharedLibrary, MissingOrBrokenFileIsNamed) {
  auto dir = std::filesystem::temp_directory_path() / ("shlib_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto notElf = (dir / "libnot.so.1").string();
  FILE* f = std::fopen(notElf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a library\n", f);
  std::fclose(f);
  for (const std::string& file :
       {base::sharedLibraryFile("tapline-none", "9"), (dir / "libabsent.so.1").string(), notElf}) {
    auto lib = base::SharedLibrary::open(file);
    ASSERT_FALSE(lib.ok()) << file;
    EXPECT_NE(lib.error().message().find(file), std::string::npos) << lib.error().message();
  }
  std::filesystem::remove_all(dir);
}

TEST(SharedLibrary, FileNameFollowsThePlatform) {
#ifdef __APPLE__
  EXPECT_EQ(base::sharedLibraryFile("curl", "4"), "libcurl.4.dylib");
#else
  EXPECT_EQ(base::sharedLibraryFile("curl", "4"), "libcurl.so.4");
#endif
}

}  // namespace
