// The session copy through ProjectFs::init_session against the fake manager,
// while main changes under it.
#include "project_fs/session_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "project_fs/hash_map.h"
#include "project_fs/layout.h"
#include "project_fs/project_fs_test_support.h"
#include "project_fs/tree_hash.h"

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

// The visible regular files below `dir` (the top-level .nivra left out) and
// the SHA-256 of each, read afresh.
std::map<std::string, std::string> visible_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it.depth() == 0 && it->path().filename() == layout::kNivraDir) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_regular_file()) continue;
    if (is_hidden_path(rel)) continue;
    out[rel] = *hash_file(it->path());
  }
  return out;
}

// The copy's result is the session's baseline: exactly the files a tree hash
// of the copy lists, with the hashes of the bytes it holds, whether main's
// last walk knew the files (old ones, taken from it) or not (hashed as
// copied), and never what the copy leaves out (hidden paths, links,
// temporary siblings, the top-level .nivra).
TEST(CopyTreeTest, ReturnsExactlyWhatItCopiedAsTheBaseline) {
  struct Case {
    const char* name;
    bool main_walked_before;  // main's last walk is in the cache
    bool files_old;           // old enough for the cache to vouch for them
  };
  const Case cases[] = {
      {"no earlier walk", false, false},
      {"an earlier walk of old files", true, true},
      {"an earlier walk of files too new to trust", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const fs::path main = tmp.path() / "p1";
    const fs::path to = layout::sessions_dir(main) / "s1";
    write_file(main / "top.txt", "top");
    write_file(main / "src/a.txt", "a");
    write_file(main / "src/deep/b.bin", std::string("b\0\1", 3));
    write_file(main / "big.txt", std::string(300000, 'x'));
    write_file(main / "empty.txt", "");
    write_file(main / ".env", "hidden, copied, not in the baseline");
    write_file(main / "src/.cache/c.txt", "hidden dir, copied, not in the baseline");
    write_file(main / "sub/.nivra/kept.txt", "a .nivra below the top is an ordinary directory");
    write_file(main / ".nivra/session_bases/other.json", "{}");
    write_file(main / base::temporary_sibling_name("top.txt"), "a write cut short");
    fs::create_symlink("top.txt", main / "link.txt");
    if (c.files_old) {
      const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
      for (const auto& e : fs::recursive_directory_iterator(main)) {
        if (e.is_regular_file() && !e.is_symlink()) fs::last_write_time(e.path(), old);
      }
    }
    TreeHashCache cache;
    if (c.main_walked_before) {
      ASSERT_TRUE(tree_files_blocking(main, cache));
    }

    auto copied = copy_tree_excluding_sessions(main, to, cache);
    ASSERT_TRUE(copied) << copied.error().to_string();
    const std::map<std::string, std::string> expected = visible_files(to);
    EXPECT_EQ((*copied)->to_hash_map(), HashMap(expected.begin(), expected.end()));
    EXPECT_EQ(expected.size(), 6u);
    EXPECT_EQ(read_file(to / ".env"), "hidden, copied, not in the baseline");
    EXPECT_EQ(read_file(to / "src/.cache/c.txt"), "hidden dir, copied, not in the baseline");
    EXPECT_FALSE(path_exists(to / ".nivra"));
    EXPECT_FALSE(path_exists(to / "link.txt"));
    // The copy is main's latest walk now: the next walk of main agrees.
    auto again = hash_tree_blocking(main, cache);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (*copied)->to_hash_map());
  }
}

// Directories of main moved away and put back (or swapped for a link and
// back) over and over while the session copy is made: the session gets some
// of them and misses others. Its baseline must list what it got and nothing
// else, and its finalisation, having touched nothing, deletes nothing from
// main and names nothing deleted to the store.
TEST_F(SessionCopyTest, ADirectoryMovedAwayDuringTheCopyIsNotDeletedByTheFinalisation) {
  constexpr int kDirs = 40;
  constexpr int kFilesPerDir = 250;
  write_file(main() / "top.txt", "top");
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFilesPerDir; ++f) {
      write_file(main() / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                 "file " + std::to_string(f) + " of " + std::to_string(d) + "\n");
    }
  }
  const fs::path away = root() / "away";
  fs::create_directories(away);
  const fs::path under_way = session("s1").parent_path() / ".s1.nivra-copy";

  std::atomic<bool> done{false};
  std::atomic<int> cycles{0};
  std::thread mover([&] {
    struct ::stat st {};
    while (!done.load() && ::lstat(under_way.c_str(), &st) != 0) {
    }
    // Every cycle ends with main whole again.
    while (!done.load() && ::lstat(under_way.c_str(), &st) == 0) {
      for (int d = 0; d < kDirs; ++d) {
        const std::string name = "d" + std::to_string(d);
        fs::rename(main() / name, away / name);
        if (d % 2 == 1) fs::create_directory_symlink(away / name, main() / name);
      }
      for (int d = 0; d < kDirs; ++d) {
        const std::string name = "d" + std::to_string(d);
        if (d % 2 == 1) fs::remove(main() / name);
        fs::rename(away / name, main() / name);
      }
      ++cycles;
    }
  });
  auto context = init("s1");
  done = true;
  mover.join();
  ASSERT_TRUE(context) << context.error().to_string();
  ASSERT_GT(cycles.load(), 0) << "the moves never met the copy under way";

  const std::map<std::string, std::string> in_session = visible_files(session("s1"));
  auto base = load_hash_map(session_base_path(main(), "s1"));
  ASSERT_TRUE(base && base->has_value());
  std::vector<std::string> differ;
  for (const auto& [path, hash] : **base) {
    auto it = in_session.find(path);
    if (it == in_session.end() || it->second != hash) differ.push_back(path);
  }
  for (const auto& [path, hash] : in_session) {
    if (!(*base)->contains(path)) differ.push_back(path);
  }
  EXPECT_TRUE(differ.empty()) << differ.size() << " paths differ between the baseline and the session, the first "
                              << differ.front();

  auto finalized = finalize(*context);
  ASSERT_TRUE(finalized) << finalized.error().to_string();
  size_t in_main = 0;
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFilesPerDir; ++f) {
      in_main += path_exists(main() / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt")) ? 1 : 0;
    }
  }
  EXPECT_EQ(in_main, static_cast<size_t>(kDirs * kFilesPerDir));
  std::vector<std::string> marked;
  for (const auto& paths : store_.deletions()) marked.insert(marked.end(), paths.begin(), paths.end());
  EXPECT_TRUE(marked.empty()) << marked.size() << " paths marked deleted, the first " << marked.front();
}

}  // namespace
}  // namespace project_fs
