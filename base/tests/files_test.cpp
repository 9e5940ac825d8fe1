/*
 * Checks the file helpers on real files: atomic writing, folder creation and reading with a size
 * limit. Each test works in a folder of its own under the system's temporary one, with the process
 * id in its name so that runs side by side do not collide, and removes it at the end.
 */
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
  // Writes over an existing file with another mode: both the contents and the mode must be the new
  // ones.
  ASSERT_TRUE(base::writeFileAtomic(path, "new contents", 0644).ok());
  EXPECT_EQ(*base::readFile(path), "new contents");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits.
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

TEST(Files, ReadAtMostRefusesWhatIsOverTheLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("atmost_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string exact = (dir / "exact").string(), over = (dir / "over").string(),
              sparse = (dir / "sparse").string();
  // The limit is inclusive: with 1000 allowed, a file of 1000 bytes is read and one of 1001 is
  // refused.
  ASSERT_TRUE(base::writeFileAtomic(exact, std::string(1000, 'x')).ok());
  ASSERT_TRUE(base::writeFileAtomic(over, std::string(1001, 'x')).ok());
  // A 300 MB file that holds no data: refused from its size, never read.
  ASSERT_TRUE(base::writeFileAtomic(sparse, "").ok());
  ASSERT_EQ(::truncate(sparse.c_str(), 300'000'000), 0);
  // /dev/zero never ends and its size says nothing about that, so the limit has to hold during
  // reading as well as against the reported size.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{exact, true}, {over, false}, {sparse, false}, {"/dev/zero", false}};
  for (const auto& c : cases) {
    auto r = base::readFileAtMost(c.path, 1000, "too big");
    EXPECT_EQ(r.ok(), c.ok) << c.path;
    if (r.ok()) EXPECT_EQ(r->size(), 1000u);
    if (!r.ok()) EXPECT_EQ(r.error().message(), "too big") << c.path;
  }
  // A missing file must fail too; its message is left open, since it is not a matter of size.
  EXPECT_FALSE(base::readFileAtMost((dir / "missing").string(), 1000, "too big").ok());
  std::filesystem::remove_all(dir);
}
