// The session copy through ProjectFs::init_session against the fake manager,
// while main changes under it.
#include "project_fs/session_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "project_fs/project_fs_test_support.h"

namespace project_fs {
namespace {

namespace fs = std::filesystem;
using testing::path_exists;
using testing::read_file;
using testing::write_file;

class SessionCopyTest : public ::testing::Test, public testing::ProjectFsFixture {};

// A directory of main swapped for a link to a directory outside while the
// copy is under way: once the copy has made a/b, main's a becomes a link to
// a tree that mirrors it with a secret in b. Opening a/b again by its path
// would now read the secret; nothing of it may reach the session. Rounds
// repeat (each a new session) until the swap has met a copy under way.
TEST_F(SessionCopyTest, NeverFollowsADirectorySwappedForALinkDuringTheCopy) {
  const fs::path outside = root() / "outside";
  write_file(outside / "b/secret.txt", "secret");
  write_file(outside / "b/c/secret.txt", "secret");
  write_file(main() / "top.txt", "top");
  // Many files beside b keep the copy in a for a while after it made a/b.
  for (int i = 0; i < 1500; ++i) write_file(main() / "a" / ("f" + std::to_string(i) + ".txt"), std::string(512, 'a'));
  write_file(main() / "a/b/mine.txt", "mine");
  write_file(main() / "a/b/c/deeper.txt", "deeper");

  int met = 0;
  for (int round = 0; round < 20 && met == 0; ++round) {
    SCOPED_TRACE(round);
    const std::string session_id = "s" + std::to_string(round);
    const fs::path under_way = session(session_id).parent_path() / ("." + session_id + ".nivra-copy") / "a" / "b";
    std::atomic<bool> done{false};
    std::atomic<bool> swapped{false};
    std::thread swapper([&] {
      struct ::stat st {};
      while (!done.load()) {
        if (::lstat(under_way.c_str(), &st) != 0) continue;
        fs::rename(main() / "a", root() / "a_moved");
        fs::create_directory_symlink(outside, main() / "a");
        swapped = true;
        return;
      }
    });
    auto context = init(session_id);
    done = true;
    swapper.join();
    ASSERT_TRUE(context) << context.error().to_string();
    if (swapped) {
      ++met;
      fs::remove(main() / "a");
      fs::rename(root() / "a_moved", main() / "a");
    }
    for (const auto& entry : fs::recursive_directory_iterator(session(session_id))) {
      EXPECT_NE(entry.path().filename(), "secret.txt") << entry.path();
    }
    EXPECT_EQ(read_file(session(session_id) / "top.txt"), "top");
    EXPECT_EQ(read_file(session(session_id) / "a/b/mine.txt"), "mine");
    EXPECT_FALSE(path_exists(session(session_id) / "a/b/secret.txt"));
  }
  EXPECT_EQ(met, 1) << "the swap never met a copy under way";
}

}  // namespace
}  // namespace project_fs
