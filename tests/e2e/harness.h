#pragma once
// Runs the real binaries the way a user or an AI client would, each test in a
// fresh agent home under a temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace e2e {

// Removes a test's folder. A daemon told to stop may still be unlinking its
// socket and log while the folder is walked, so a vanished entry is retried
// instead of failing the test.
inline void removeTree(const std::filesystem::path& root) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (!ec) return;
    ::usleep(50 * 1000);
  }
  ADD_FAILURE() << "could not remove " << root;
}

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
  base::Json json() const {
    auto j = base::parseJson(out);
    return j ? *j : base::Json();
  }
};

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("e2e_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    removeTree(root_);
    std::filesystem::create_directories(root_);
    home_ = (root_ / "home").string();  // created by the program itself
  }
  void TearDown() override {
    tapline({"daemon", "stop"});  // leave no daemon behind (fails harmlessly when none runs)
    removeTree(root_);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{{"TAPLINE_HOME", home_},
                                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                         {"HOME", root_.string()}};
    for (auto& [k, v] : extraEnv_) e[k] = v;
    return e;
  }

  Outcome tapline(const std::vector<std::string>& args, const std::string& input = "",
                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
    base::proc::Options o;
    o.env = env();
    o.cwd = root_.string();
    auto r = base::proc::run(base::Context::background(), TAPLINE_BIN, args, input, timeout, o);
    if (!r.ok()) return Outcome{-1, "", r.error().message()};
    return Outcome{r->exitCode, r->out, r->err};
  }

  std::filesystem::path root_;
  std::string home_;
  std::map<std::string, std::string> extraEnv_;
};

}  // namespace e2e
