/*
 * Runs the path guard against real folders, files and symbolic links, because its answer depends
 * on what lstat finds on disk. The fixture builds a fresh tree for each test, with a root and a
 * folder outside it. Tests add the links or siblings they need, then check either the returned
 * path or the error.
 */
#include "rudix/paths/guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace rudix::paths {
namespace {

namespace fs = std::filesystem;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "guard-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    home_ = base_ / "home";
    fs::create_directories(home_ / ".rudix-assistant" / "logs");
    fs::create_directories(base_ / "elsewhere");
    std::ofstream(home_ / "plain-file") << "x";
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path home_;
};

TEST_F(GuardTest, AcceptsPlainPathsUnderTheRootExistingOrNot) {
  const fs::path accepted[] = {
      home_,
      home_ / ".rudix-assistant" / "state.json",
      home_ / ".rudix-assistant" / "logs" / "app-2024-01-01.log",
      home_ / "missing" / "deeper" / "file.json",
      home_ / ".rudix-assistant" / "logs" / "",  // trailing separator
  };
  for (const auto& p : accepted) {
    auto r = checked(home_, p);
    ASSERT_TRUE(r.ok()) << p;
    // Path equality works by component, so this also shows that the trailing separator survives,
    // although the guard drops the empty element while checking.
    EXPECT_EQ(r.value(), p);
  }
}

TEST_F(GuardTest, RefusesPathsThatLeaveOrDoNotStartAtTheRoot) {
  // Gives ".../home2", which a plain text prefix test would accept under ".../home"; the guard
  // compares "home2" with "home" as whole components.
  fs::path sibling = home_.string() + "2";
  fs::create_directories(sibling);
  struct Case {
    fs::path root;
    fs::path path;
  };
  const Case refusedCases[] = {
      {"relative/home", "relative/home/x"},
      {home_, base_ / "elsewhere" / "x"},
      {home_, sibling / "x"},  // shares the root's text but not its folder
      {home_, fs::path("relative") / "x"},
      {home_, home_ / ".." / "elsewhere" / "x"},
      {home_, home_ / "." / "x"},
      {home_, home_ / ".rudix-assistant" / ".." / ".." / "elsewhere"},
      {home_, base_},
  };
  for (const auto& c : refusedCases) {
    auto r = checked(c.root, c.path);
    ASSERT_FALSE(r.ok()) << c.root << " " << c.path;
    EXPECT_EQ(r.error(), error::AppError::make(error::ErrorKind::ConfigWriteFailed));
  }
}

TEST_F(GuardTest, RefusesAnySymbolicLinkBelowTheRoot) {
  fs::create_directory_symlink(base_ / "elsewhere", home_ / "linked-dir");
  fs::create_symlink(base_ / "elsewhere" / "target", home_ / ".rudix-assistant" / "state.json");
  // The target does not exist, yet lstat reports the link itself; a check that followed links
  // would see ENOENT and take it for a missing file.
  fs::create_symlink(base_ / "nowhere", home_ / "dangling");
  const fs::path refusedPaths[] = {
      home_ / "linked-dir",
      home_ / "linked-dir" / "x.json",
      home_ / "linked-dir" / "missing" / "x.json",
      home_ / ".rudix-assistant" / "state.json",
      home_ / "dangling",
      home_ / "plain-file" / "x",  // a prefix that is a file cannot be looked into
  };
  for (const auto& p : refusedPaths) {
    auto r = checked(home_, p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().kind, error::ErrorKind::ConfigWriteFailed);
    EXPECT_EQ(r.error().detail, "");
  }
}

TEST_F(GuardTest, TrustsTheRootItselfEvenWhenItIsALink) {
  fs::path linkedHome = base_ / "linked-home";
  fs::create_directory_symlink(home_, linkedHome);
  // The walk starts after the root's components, so the first prefix examined is the folder inside
  // the linked home.
  auto r = checked(linkedHome, linkedHome / ".rudix-assistant" / "state.json");
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace rudix::paths
