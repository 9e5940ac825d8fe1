#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

TEST(Files, AtomicWriteReplacesWholeAndSetsMode) {
  auto dir = std::filesystem::temp_directory_path() / ("files_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "a.json").string();
  ASSERT_TRUE(base::writeFileAtomic(path, "old", 0600).ok());
  ASSERT_TRUE(base::writeFileAtomic(path, "new contents", 0644).ok());
  EXPECT_EQ(*base::readFile(path), "new contents");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A folder that does not exist fails cleanly.
  EXPECT_FALSE(base::writeFileAtomic((dir / "missing" / "x").string(), "x").ok());
  std::filesystem::remove_all(dir);
}

TEST(Files, MakeDirsCreatesParentsWithMode) {
  auto dir = std::filesystem::temp_directory_path() / ("mk_test_" + std::to_string(::getpid()));
  std::string deep = (dir / "a" / "b").string();
  ASSERT_TRUE(base::makeDirs(deep, 0700).ok());
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(base::makeDirs(deep, 0700).ok());  // existing is fine
  std::filesystem::remove_all(dir);
}
