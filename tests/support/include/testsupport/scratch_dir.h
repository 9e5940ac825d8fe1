#pragma once
// A folder of the test's own under the system's temporary folder: made empty when
// the holder is made, removed with everything in it when the holder goes.
//
// The name joins a prefix, this process's id and the running test's name, so
// that test programs running side by side, and the tests of one program, never
// share a folder. Held as a member of a fixture it outlives SetUp and TearDown.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace testsupport {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() / name(prefix)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;  // a destructor must not throw; a leftover folder is no failure
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static std::string name(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? info->name() : "outside_tests";
    // Value-parameterised tests are named "Case/3": keep the folder one level deep.
    std::replace(test.begin(), test.end(), '/', '_');
    return prefix + "_" + std::to_string(::getpid()) + "_" + test;
  }

  std::filesystem::path path_;
};

}  // namespace testsupport
