// Opening beneath a root: links that stay inside are followed, every way out
// (a "..", a relative or absolute link, a link swapped in) fails with EXDEV,
// on both the openat2 path and the component walk.
#include "base/beneath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Runs one table of paths through both ways of opening, so the two must agree on contents and on
// error codes. The tree holds links that stay inside, links that leave, and one that points to
// itself.
TEST(BeneathRoot, OpensInsideAndRefusesEveryWayOut) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(dir.path() / "outside");
  write_text(root / "a" / "b" / "f.txt", "inside");
  write_text(dir.path() / "outside" / "secret", "secret");
  fs::create_symlink("a/b", root / "rel");                       // stays inside
  // openat2 refuses an absolute link even when it stays inside, so open_at succeeds on this one
  // through its fallback to the walk.
  fs::create_symlink(root / "a", root / "abs");                  // absolute, inside
  fs::create_symlink("../outside", root / "up");                 // leaves
  fs::create_symlink(dir.path() / "outside", root / "abs_out");  // leaves, absolute
  // From a/b, two steps up reach the root and the third would leave it, so the walk fails before
  // it looks at "outside".
  fs::create_symlink("../../../outside/secret", root / "a" / "b" / "deep");
  fs::create_symlink("loop", root / "loop");

  auto opened = BeneathRoot::open(root);
  ASSERT_TRUE(opened);
  const BeneathRoot& beneath = *opened;
  struct Case {
    std::string path;
    std::string content;  // empty: expect `error`
    std::errc error;
  };
  const Case cases[] = {
      {"a/b/f.txt", "inside", {}},
      {"rel/f.txt", "inside", {}},
      {"abs/b/f.txt", "inside", {}},
      {"a/b/../b/f.txt", "inside", {}},
      {"up/secret", "", std::errc::cross_device_link},
      {"abs_out/secret", "", std::errc::cross_device_link},
      {"a/b/deep", "", std::errc::cross_device_link},
      {"../outside/secret", "", std::errc::cross_device_link},
      {"missing", "", std::errc::no_such_file_or_directory},
      {"a/b/f.txt/x", "", std::errc::not_a_directory},
      {"loop", "", std::errc::too_many_symbolic_link_levels},
  };
  // On a kernel without openat2 both rounds take the walk.
  for (const bool walk : {false, true}) {
    for (const auto& c : cases) {
      auto fd = walk ? beneath.open_by_walk(c.path, O_RDONLY) : beneath.open_at(c.path, O_RDONLY);
      if (c.content.empty()) {
        ASSERT_FALSE(fd) << c.path << " walk " << walk;
        EXPECT_EQ(fd.error(), c.error) << c.path << " walk " << walk << ": " << fd.error().message();
      } else {
        ASSERT_TRUE(fd) << c.path << " walk " << walk << ": " << fd.error().message();
        EXPECT_EQ(*read_all(fd->get()), c.content) << c.path;
      }
    }
  }
  // With O_NOFOLLOW the walk returns the failed open's own ELOOP and does not read the link.
  EXPECT_EQ(beneath.open_by_walk("rel", O_RDONLY | O_NOFOLLOW).error(), std::errc::too_many_symbolic_link_levels);
  // O_DIRECTORY makes the first open fail on the link itself, so this reaches the target through
  // the walk's error branch. With O_PATH alone the open would succeed and fstat would find the
  // link.
  EXPECT_TRUE(beneath.open_by_walk("rel", O_PATH | O_DIRECTORY));
  EXPECT_EQ(beneath.real_path(), fs::canonical(root));
  EXPECT_TRUE(beneath.open_at("", O_RDONLY | O_DIRECTORY));
  // O_NOFOLLOW leaves the last link alone, as open(2) does.
  EXPECT_EQ(beneath.open_at("rel", O_RDONLY | O_NOFOLLOW).error(), std::errc::too_many_symbolic_link_levels);
}

// Creation must respect the same boundary as opening, so each refusal is paired with a check that
// nothing appeared outside.
TEST(BeneathRoot, CreatesDirectoriesAndFilesOnlyInside) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", root / "out");
  auto beneath = BeneathRoot::open(root);
  ASSERT_TRUE(beneath);
  // The result is an error code, which is false on success.
  EXPECT_FALSE(beneath->create_directories("x/y/z"));
  EXPECT_TRUE(fs::is_directory(root / "x" / "y" / "z"));
  EXPECT_FALSE(beneath->create_directories("x/y"));  // already there
  // Opening "out" fails with EXDEV, mkdirat then finds the name taken, and the second open returns
  // EXDEV again. The loop stops there and does not get to "new".
  EXPECT_EQ(beneath->create_directories("out/new"), std::errc::cross_device_link);
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "new"));

  auto made = beneath->open_at("x/y/z/f", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(made);
  EXPECT_FALSE(write_all(made->get(), "hi"));
  // The file was created just above, so O_EXCL has to refuse it.
  EXPECT_EQ(beneath->open_at("x/y/z/f", O_WRONLY | O_CREAT | O_EXCL, 0644).error(), std::errc::file_exists);
  EXPECT_EQ(beneath->open_at("out/f", O_WRONLY | O_CREAT | O_EXCL, 0644).error(), std::errc::cross_device_link);
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "f"));
  auto st = beneath->stat_at("x/y/z/f");
  ASSERT_TRUE(st);
  // Two bytes is the length of "hi", so this also shows that write_all reached the file that
  // stat_at finds.
  EXPECT_EQ(st->st_size, 2);
}

TEST(BeneathRoot, RelativeBelowComparesWholeComponents) {
  EXPECT_EQ(BeneathRoot::relative_below("/a/b", "/a/b/c/d"), fs::path("c/d"));
  // The root's trailing separator is an empty last component, which the comparison skips.
  EXPECT_EQ(BeneathRoot::relative_below("/a/b/", "/a/b"), fs::path());
  // A plain string prefix test would wrongly accept this one.
  EXPECT_EQ(BeneathRoot::relative_below("/a/b", "/a/bc"), std::nullopt);
  EXPECT_EQ(BeneathRoot::relative_below("/a/b", "/a"), std::nullopt);
}

}  // namespace
}  // namespace base
