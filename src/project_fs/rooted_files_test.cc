#include "project_fs/rooted_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace project_fs {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(CountVisibleDirEntries, LeavesOutGitNivraAndWritesCutShort) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    size_t visible;
  };
  const Case cases[] = {
      {"empty", {}, {}, 0},
      {"only our own state", {}, {".git", ".nivra"}, 0},
      {"a write cut short", {".a.txt.nivra-tmp-1"}, {}, 0},
      {"project files beside state", {"README", ".env"}, {".git", "src"}, 3},
      // Names that merely resemble ours are project files.
      {"look-alikes", {".gitignore", ".nivra.txt", "a.nivra-tmp"}, {".nivra2"}, 4},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    for (const auto& f : c.files) touch(dir.path() / f);
    for (const auto& d : c.dirs) fs::create_directory(dir.path() / d);
    auto counted = count_visible_dir_entries(dir.path());
    ASSERT_TRUE(counted.has_value()) << c.name;
    EXPECT_EQ(*counted, c.visible) << c.name;
  }
}

TEST(CountVisibleDirEntries, AMissingDirectoryIsAnError) {
  test_support::TempDir dir;
  EXPECT_FALSE(count_visible_dir_entries(dir.path() / "missing").has_value());
}

TEST(RemoveTreeBelow, RemovesOnlyWhatLiesStrictlyBelowTheParent) {
  test_support::TempDir dir;
  const fs::path parent = dir.path() / "worktrees";
  fs::create_directories(parent / "s1" / "deep");
  touch(parent / "s1" / "deep" / "f");

  EXPECT_FALSE(remove_tree_below(parent, parent).has_value());
  EXPECT_FALSE(remove_tree_below(parent, parent / "s1" / ".." / "..").has_value());
  EXPECT_FALSE(remove_tree_below(parent / "s1", parent).has_value());
  EXPECT_TRUE(fs::exists(parent / "s1" / "deep" / "f"));

  EXPECT_TRUE(remove_tree_below(parent, parent / "s1").has_value());
  EXPECT_FALSE(fs::exists(parent / "s1"));
  EXPECT_TRUE(fs::exists(parent));
  EXPECT_TRUE(remove_tree_below(parent, parent / "gone").has_value());
}

}  // namespace
}  // namespace project_fs
