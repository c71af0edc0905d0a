// The three-way merge by hashes, git merge-file and the conflict copy names.
#include "project_fs/merge.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "project_fs/project_fs_test_support.h"
#include "project_fs/store_pull.h"
#include "runtime/testing.h"

namespace project_fs {
namespace {

namespace fs = std::filesystem;
using testing::path_exists;
using testing::read_file;
using testing::write_file;

TEST(ConflictPath, UsesTheDotOfTheLastComponentOnly) {
  // An extension counts only when the last dot of the last component has characters on both sides.
  // The dot in v1.2 belongs to a directory, .env starts with its dot and "name." has nothing after
  // it, so there the suffix goes at the very end, giving "name..conflict.77".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes", "notes.conflict.77"},
      {"src/app.py", "src/app.conflict.77.py"},
      {"archive.tar.gz", "archive.tar.conflict.77.gz"},
      {"v1.2/readme", "v1.2/readme.conflict.77"},
      {"name.", "name..conflict.77"},
      {".env", ".env.conflict.77"},
      {"dir/.env", "dir/.env.conflict.77"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(conflict_path(in, 77), out) << in;
}

TEST(ConflictPath, NeverNamesATakenPath) {
  // The plain candidate and the one with -2 are both in use, so the search must go on to -3, still
  // ahead of the extension.
  const std::set<std::string> taken = {"a.conflict.5.txt", "a.conflict.5-2.txt"};
  EXPECT_EQ(conflict_path("a.txt", 5, [&](const std::string& c) { return taken.contains(c); }), "a.conflict.5-3.txt");
}

TEST(GitMergeFile, MergesCleanlyOrReportsAConflict) {
  auto clean = runtime::testing::run(
      []() { return try_git_merge_file("1\n2\n3\n4\n5\n", "one\n2\n3\n4\n5\n", "1\n2\n3\n4\nfive\n"); });
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_EQ(*clean, std::optional<std::string>("one\n2\n3\n4\nfive\n"));
  auto clash = runtime::testing::run([]() { return try_git_merge_file("x\n", "main\n", "session\n"); });
  ASSERT_TRUE(clash);
  EXPECT_EQ(*clash, std::nullopt);
}

// Gives each test a fresh main and session in a temporary directory. base_ starts empty, so a file
// made with write_file alone has no base and counts as an addition, while both() sets up a file
// the two sides once shared.
class MergeTest : public ::testing::Test {
 protected:
  MergeTest() {
    fs::create_directories(main_);
    fs::create_directories(session_);
  }
  // Main and session both start at `content`, with its blob kept.
  void both(const std::string& rel, const std::string& content) {
    write_file(main_ / rel, content);
    write_file(session_ / rel, content);
    base_[rel] = sha256_hex(content);
    // The blob supplies the old text for a three-way merge, since the base map holds hashes alone.
    // Content with a NUL byte gets none, which lets a test reach the case of a known base hash
    // without its text.
    if (content.find('\0') == std::string::npos) write_file(main_ / ".nivra/blobs" / sha256_hex(content), content);
  }
  HashMergeResult merge() {
    // base_ goes in as a copy, so a second call would start from the same base. On an error the
    // test is marked as failed and goes on with an empty result.
    auto r = runtime::testing::run([&]() { return merge_session_into_main_by_hash(session_, main_, base_, cache_); });
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : HashMergeResult{};
  }
  test_support::TempDir dir_;
  fs::path main_ = dir_.path() / "main";
  fs::path session_ = dir_.path() / "main/.nivra/sessions/s";
  HashMap base_;
  std::shared_ptr<TreeHashCache> cache_ = std::make_shared<TreeHashCache>();
};

TEST_F(MergeTest, OneSidedAndSameChangesNeedNoConflict) {
  write_file(session_ / "added.txt", "new\n");  // only the session added it
  write_file(main_ / "same.txt", "same\n");     // both added the same
  write_file(session_ / "same.txt", "same\n");
  // Where one side deletes and the other changes, the change wins in either direction: here the
  // session's v2 brings the file back, and below main's v2 stays and nothing is deleted.
  both("main_deleted.txt", "v1\n");  // main deleted, session changed
  fs::remove(main_ / "main_deleted.txt");
  write_file(session_ / "main_deleted.txt", "v2\n");
  both("main_changed.txt", "v1\n");  // session deleted, main changed
  write_file(main_ / "main_changed.txt", "v2\n");
  fs::remove(session_ / "main_changed.txt");
  // Three different contents, and a line merge of them would clash on the single line. An emptied
  // main file is expected to give way to the session's text without a conflict.
  both("empty_main.txt", "v1\n");  // main emptied it, session changed
  write_file(main_ / "empty_main.txt", "");
  write_file(session_ / "empty_main.txt", "session\n");

  auto r = merge();
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_TRUE(r.deleted.empty());
  EXPECT_EQ(read_file(main_ / "added.txt"), "new\n");
  EXPECT_EQ(read_file(main_ / "main_deleted.txt"), "v2\n");
  EXPECT_EQ(read_file(main_ / "main_changed.txt"), "v2\n");
  EXPECT_EQ(read_file(main_ / "empty_main.txt"), "session\n");
  // same.txt and main_changed.txt are not in the expected set because main already holds the right
  // bytes, so there is nothing to write for them.
  std::set<std::string> written;
  for (const auto& w : r.writes) written.insert(w.path);
  EXPECT_EQ(written, (std::set<std::string>{"added.txt", "empty_main.txt", "main_deleted.txt"}));
}

TEST_F(MergeTest, ConflictReasons) {
  write_file(main_ / "both_added.txt", "main\n");  // no base: concurrent
  write_file(session_ / "both_added.txt", "session\n");
  both("zero_base.bin", std::string("a\0b", 3));  // no blob for binary: concurrent
  write_file(main_ / "zero_base.bin", "main\n");
  write_file(session_ / "zero_base.bin", "session\n");
  // The base is text and has its blob, so the reason has to come from the session's NUL byte and
  // not from a missing base.
  both("binary.txt", "text\n");  // binary on one side
  write_file(main_ / "binary.txt", "main text\n");
  write_file(session_ / "binary.txt", std::string("s\0s", 3));
  both("text.txt", "line\n");  // same line on both sides
  write_file(main_ / "text.txt", "main\n");
  write_file(session_ / "text.txt", "session\n");

  auto r = merge();
  std::map<std::string, std::string> reasons;
  for (const auto& c : r.conflicts) {
    reasons[c.path] = c.reason;
    EXPECT_EQ(read_file(main_ / c.conflict_path), read_file(session_ / c.path)) << c.path;
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"both_added.txt", "concurrent"},
                                                         {"zero_base.bin", "concurrent"},
                                                         {"binary.txt", "binary"},
                                                         {"text.txt", "merge"}}));
  EXPECT_EQ(read_file(main_ / "text.txt"), "main\n");
  for (const auto& w : r.writes) EXPECT_TRUE(w.is_conflict) << w.path;
}

// A file the session turned into a directory: the deletion goes first, so
// the write beneath it succeeds.
TEST_F(MergeTest, DeletionsAndTypeChangesGoBeforeWrites) {
  // The base knows x and the session no longer has it as a file, which makes a deletion of x plus
  // an addition of x/inner.txt. Written first, the addition would fail because its parent is still
  // a file.
  both("x", "file\n");
  fs::remove(session_ / "x");
  write_file(session_ / "x/inner.txt", "dir\n");
  // The reverse change: deleting d/only.txt empties d, and the directory itself has to go too
  // before a file can take its name.
  both("d/only.txt", "in a dir\n");
  fs::remove_all(session_ / "d");
  write_file(session_ / "d", "now a file\n");

  auto r = merge();
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_EQ(read_file(main_ / "x/inner.txt"), "dir\n");
  EXPECT_EQ(read_file(main_ / "d"), "now a file\n");
  EXPECT_EQ(std::set<std::string>(r.deleted.begin(), r.deleted.end()), (std::set<std::string>{"d/only.txt", "x"}));
}

// Where main still needs the other type (it changed the file the session
// replaced by a directory), the session's file is kept as a conflict copy.
TEST_F(MergeTest, TypeClashWithMainsOwnChangeBecomesAConflictCopy) {
  both("x", "file\n");
  write_file(main_ / "x", "main changed it\n");
  fs::remove(session_ / "x");
  write_file(session_ / "x/inner.txt", "dir\n");
  auto r = merge();
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].path, "x/inner.txt");
  EXPECT_EQ(read_file(main_ / "x"), "main changed it\n");
  // The copy cannot lie beneath x, which is still a file, so its place is taken from the result.
  EXPECT_EQ(read_file(main_ / r.conflicts[0].conflict_path), "dir\n");
}

// More changes than lanes: new files racing to make the same new
// directories, changed files whose old contents share one blob, and more
// text merges than run at once all land, each listed once.
TEST_F(MergeTest, ManyChangesAtOnceAllLand) {
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = "new/deep/dir/f" + std::to_string(i) + ".txt";
    write_file(session_ / rel, "added " + std::to_string(i) + "\n");
    expected.insert(rel);
  }
  // Twenty files with the same old text hash to the same blob name, so their writes aim at one
  // blob file, whose content is checked at the end.
  for (int i = 0; i < 20; ++i) {
    const std::string rel = "same_old/f" + std::to_string(i) + ".txt";
    both(rel, "one old text\n");
    write_file(session_ / rel, "changed " + std::to_string(i) + "\n");
    expected.insert(rel);
  }
  for (int i = 0; i < 12; ++i) {
    const std::string rel = "merged/f" + std::to_string(i) + ".txt";
    both(rel, "1\n2\n3\n4\n5\n");
    write_file(main_ / rel, "main " + std::to_string(i) + "\n2\n3\n4\n5\n");
    write_file(session_ / rel, "1\n2\n3\n4\nsession\n");
    expected.insert(rel);
  }
  auto r = merge();
  EXPECT_TRUE(r.conflicts.empty());
  std::set<std::string> written;
  for (const auto& w : r.writes) {
    EXPECT_FALSE(w.is_conflict) << w.path;
    // insert reports false for a path seen before, so a file listed twice fails here, where the
    // set comparison below would miss it.
    EXPECT_TRUE(written.insert(w.path).second) << w.path;
  }
  EXPECT_EQ(written, expected);
  EXPECT_EQ(read_file(main_ / "new/deep/dir/f39.txt"), "added 39\n");
  EXPECT_EQ(read_file(main_ / "same_old/f7.txt"), "changed 7\n");
  EXPECT_EQ(read_file(main_ / "merged/f11.txt"), "main 11\n2\n3\n4\nsession\n");
  EXPECT_EQ(read_file(main_ / ".nivra/blobs" / sha256_hex("one old text\n")), "one old text\n");
}

TEST_F(MergeTest, MissingMainFailsInsteadOfMergingIntoNothing) {
  const fs::path elsewhere = dir_.path() / "session-elsewhere";
  write_file(elsewhere / "a.txt", "a\n");
  auto r = runtime::testing::run(
      [&]() { return merge_session_into_main_by_hash(elsewhere, dir_.path() / "no-main", base_, cache_); });
  EXPECT_FALSE(r);
  // The failure must also come before anything creates the directory on the way to writing a.txt.
  EXPECT_FALSE(path_exists(dir_.path() / "no-main"));
}

TEST(WriteMainFile, KeepsTextAsABlobAndNeverBinary) {
  test_support::TempDir dir;
  write_file(dir.path() / "t.txt", "old text\n");
  write_file(dir.path() / "b.bin", std::string("o\0d", 3));
  // Overwriting text first keeps the old content under its hash, where a later merge can find it
  // as base text. The write to fresh/n.txt also has to create the parent directory.
  ASSERT_TRUE(write_main_file(dir.path(), "t.txt", "new\n"));
  ASSERT_TRUE(write_main_file(dir.path(), "b.bin", "new\n"));
  ASSERT_TRUE(write_main_file(dir.path(), "fresh/n.txt", "n\n"));
  EXPECT_EQ(read_file(dir.path() / ".nivra/blobs" / sha256_hex("old text\n")), "old text\n");
  EXPECT_FALSE(path_exists(dir.path() / ".nivra/blobs" / sha256_hex(std::string("o\0d", 3))));
  EXPECT_EQ(read_file(dir.path() / "fresh/n.txt"), "n\n");
}

}  // namespace
}  // namespace project_fs
