// The page the browser is handed instead of the address: only this user can read it,
// it cannot be redirected through a link, and the address in it stays one attribute.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rudix/window/window.h"

namespace {

namespace fs = std::filesystem;

// Runs write_launch_page against a throwaway home folder and checks the returned path, the
// permission bits and the HTML on disk. SetUp gives each test an empty home_, and TearDown deletes
// it.
class LaunchPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps concurrent runs and the two tests out of each other's
    // folders.
    home_ = fs::temp_directory_path() /
            ("rudix_launch_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    // A failed stat yields 0, which matches neither 0600 nor 0700, so a missing file fails the
    // mode checks.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  fs::path home_;
};

TEST_F(LaunchPage, IsThisUsersOnlyAndSendsTheBrowserOn) {
  auto page = rudix::window::write_launch_page(home_, "http://127.0.0.1:5/?code=a&b\"<x>");
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(*page, home_ / ".rudix-assistant" / "open-page.html");
  EXPECT_EQ(mode(*page), 0600u);
  EXPECT_EQ(mode(home_ / ".rudix-assistant"), 0700u);
  const std::string text = read(*page);
  // The raw quote in the address must arrive as &quot;, or it would end the content attribute
  // early.
  EXPECT_NE(text.find("<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:5/"
                      "?code=a&amp;b&quot;&lt;x&gt;\">"),
            std::string::npos)
      << text;
  // A second launch replaces the page.
  ASSERT_TRUE(rudix::window::write_launch_page(home_, "http://127.0.0.1:6/?code=c").ok());
  // Reads through the first call's path, so the second launch must have reused that file.
  EXPECT_NE(read(*page).find("127.0.0.1:6/?code=c"), std::string::npos);
}

TEST_F(LaunchPage, IsNotWrittenThroughALinkedFolder) {
  fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, home_ / ".rudix-assistant");
  auto page = rudix::window::write_launch_page(home_, "http://127.0.0.1:5/?code=c");
  EXPECT_FALSE(page.ok());
  // An error alone is not enough: nothing may have landed in the link's target before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
