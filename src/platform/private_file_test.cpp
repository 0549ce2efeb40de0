/*
 * Tests for the POSIX private-file helpers. Each runs in a fresh folder under the temporary
 * directory, named by process id and test name, so concurrent runs and trees left by an earlier
 * crash do not collide. They check the created rights, that repeated replacement keeps one file
 * with the latest bytes, that a planted link is replaced instead of written through, and that a
 * linked or non-directory folder is refused.
 */
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace q {
namespace {

namespace fs = std::filesystem;

// The whole file as bytes; a missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("q-private-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left at this name before the test starts.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PrivateFile, CreatesOwnerOnlyDirectoryAndReplacesFile) {
  const fs::path dir = root_ / "a" / "quorridge";
  ASSERT_TRUE(ensure_private_dir(dir));
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // Only the permission bits are compared, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(ensure_private_dir(dir)) << "an existing directory of ours is fine";
  ASSERT_TRUE(replace_file_privately(dir, "pic.jpg", "first"));
  ASSERT_TRUE(replace_file_privately(dir, "pic.jpg", "second"));
  EXPECT_EQ(slurp(dir / "pic.jpg"), "second");
  ASSERT_EQ(::stat((dir / "pic.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int n = 0;
  // Counts regular files: a leftover dot-prefixed mkstemp temporary would make this 2.
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
}

TEST_F(PrivateFile, PlantedLinkAtTargetIsReplacedNotFollowed) {
  const fs::path victim = root_ / "victim.txt";
  { std::ofstream(victim) << "keep"; }
  const fs::path dir = root_ / "quorridge";
  ASSERT_TRUE(ensure_private_dir(dir));
  fs::create_symlink(victim, dir / "pic.jpg");
  ASSERT_TRUE(replace_file_privately(dir, "pic.jpg", "picture"));
  // The victim still holding "keep" shows the bytes did not go through the link.
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "pic.jpg"));
  EXPECT_EQ(slurp(dir / "pic.jpg"), "picture");
}

TEST_F(PrivateFile, LinkedOrNonDirectoryFolderIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
  auto r = ensure_private_dir(root_ / "linked");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("symbolic link"), std::string::npos);
  { std::ofstream(root_ / "plain") << "x"; }
  // A regular file at the folder path fails the directory check.
  EXPECT_FALSE(ensure_private_dir(root_ / "plain"));
}

}  // namespace
}  // namespace q
