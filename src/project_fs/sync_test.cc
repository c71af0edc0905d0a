// Hash maps, the tree walk and its cache, stored maps, atomic writes, the
// store sync record and request batching.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"
#include "project_fs/hash_map.h"
#include "project_fs/project_fs_test_support.h"
#include "project_fs/rooted_files.h"
#include "project_fs/tree_hash.h"
#include "telemetry/capture_sink.h"

namespace project_fs {
namespace {

namespace fs = std::filesystem;
using testing::path_exists;
using testing::read_file;
using testing::write_file;

// Gives a path an mtime in whole seconds, secs_ago before a moment fixed for the whole process. It
// acts on a symbolic link itself, not on its target. The ASSERT inside only returns from this
// helper, so a failure is recorded but the calling test runs on.
void set_mtime(const fs::path& p, int64_t secs_ago) {
  // Read once, so two calls with the same secs_ago give exactly the same mtime. With a new reading
  // each time, a second boundary between the calls would change it, and the cache test would see
  // its file read again.
  static const time_t kNow = ::time(nullptr);
  struct timespec times[2];
  times[0].tv_sec = kNow - secs_ago;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each thread keeps a context of its own: threads hashing at once, with a
// large input among small ones, each get every digest right.
TEST(Sha256, KnownDigestsOnThreadsHashingAtOnce) {
  const std::string large(3 << 20, 'x');
  // The views point into `large` and into literals, so `large` has to outlive the threads. Its
  // expected digest is computed here, before any thread starts, and so checks agreement with a
  // lone thread, not a published value.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {large, sha256_hex(large)},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cases, &wrong, t] {
      for (int round = 0; round < 60; ++round) {
        // Adding t staggers the threads: in round 0 thread 0 takes the empty input, thread 1 "abc"
        // and thread 2 the 3 MiB one, so that different inputs are in progress side by side.
        const auto& [bytes, hex] = cases[static_cast<size_t>(round + t) % cases.size()];
        if (sha256_hex(bytes) != hex || to_hex(sha256_digest(bytes)) != hex) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One component with a leading dot hides the whole path, "." and ".." included. The exception is
// the exact name .nivra, at any depth; .nivra-other gets no such pass. Empty components, as in
// "a//b/", hide nothing.
TEST(IsHiddenPath, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.txt", false},         {".env", true}, {"dir/.cache/x", true}, {".nivra", false}, {"a/.nivra/b", false},
      {".nivra-other/f", true}, {".", true},    {"..", true},           {"a//b/", false},
  };
  for (const auto& [path, hidden] : cases) EXPECT_EQ(is_hidden_path(path), hidden) << path;
}

// A leading dot is refused in the first component but allowed deeper down (a/.env), while .git is
// refused at both depths. Names of temporary siblings are refused too: .a.nivra-tmp-1f has that
// form, and .a.nivra-tmp.b does not, because other text follows the marker.
TEST(ParseStorePath, OnlyNormalComponents) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.txt", true},
      {"src/app/main.py", true},
      {"a/.env", true},
      {"", false},
      {"/abs", false},
      {"a/../b", false},
      {"./a", false},
      {"a//b", false},
      {"a/", false},
      {".git/config", false},
      {"x/.git/y", false},
      {".hidden", false},
      {".nivra/x", false},
      {"a\\b", false},
      {"bad\xff", false},
      {"dir/.a.nivra-tmp", false},
      {"dir/.a.nivra-tmp-1f", false},
      {"dir/.a.nivra-tmp.b", true},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(parse_store_path(path).has_value(), ok) << path;
}

TEST(HashTree, WalksVisibleRegularFilesOnly) {
  test_support::TempDir dir;
  const auto r = dir.path();
  write_file(r / "a.txt", "a");
  write_file(r / ".env", "secret");
  write_file(r / "dir/.cache/x", "x");
  write_file(r / ".nivra/store_sync.json", "{}");
  write_file(r / ".nivra-other/f", "f");
  write_file(r / "dir/.nivra/y", "y");
  fs::create_symlink(r / "a.txt", r / "link-file");
  fs::create_symlink(r / "dir", r / "link-dir");
  TreeHashCache cache;
  auto map = hash_tree_blocking(r, cache);
  ASSERT_TRUE(map);
  // The whole map is compared, so a single extra entry fails the test. Only the .nivra at the root
  // is left out; the one under dir is an ordinary directory. Neither link adds an entry, though
  // both point at things inside the tree.
  EXPECT_EQ(*map, (HashMap{{"a.txt", sha256_hex("a")}, {"dir/.nivra/y", sha256_hex("y")}}));
}

TEST(HashTree, MissingRootIsEmptyUnlessItMustBeADirectory) {
  test_support::TempDir dir;
  TreeHashCache cache;
  // By default open_root turns ENOENT and ENOTDIR into "no root", which gives an empty map.
  // kMustBeDirectory runs a stat first, so a missing path and a plain file both become errors.
  auto lenient = hash_tree_blocking(dir.path() / "nope", cache);
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->empty());
  EXPECT_FALSE(hash_tree_blocking(dir.path() / "nope", cache, RootRule::kMustBeDirectory));
  write_file(dir.path() / "file", "x");
  EXPECT_FALSE(hash_tree_blocking(dir.path() / "file", cache, RootRule::kMustBeDirectory));
}

// The cache answers for a file whose size and mtime are unchanged and older
// than the margin; a fresh file is read again.
TEST(HashTree, CacheReusesOldFilesAndRereadsFreshOnes) {
  test_support::TempDir dir;
  const auto r = dir.path();
  write_file(r / "old.txt", "aaaa");
  write_file(r / "fresh.txt", "bbbb");
  // Puts the file well outside the margin before the first walk, because whether a digest may be
  // reused is decided when it is computed and is stored with it.
  set_mtime(r / "old.txt", 60);
  TreeHashCache cache;
  ASSERT_TRUE(hash_tree_blocking(r, cache));

  // Same size, same mtime, other bytes: only a read would notice.
  write_file(r / "old.txt", "cccc");
  set_mtime(r / "old.txt", 60);
  // Keeps the mtime to the nanosecond so it can be put back after the rewrite. Size and mtime then
  // match the cached entry, and only its not being cacheable makes the walk read the file again.
  struct ::stat before {};
  ::stat((r / "fresh.txt").c_str(), &before);
  write_file(r / "fresh.txt", "dddd");
  struct timespec same[2] = {before.st_mtim, before.st_mtim};
  ::utimensat(AT_FDCWD, (r / "fresh.txt").c_str(), same, 0);

  auto second = hash_tree_blocking(r, cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("old.txt"), sha256_hex("aaaa"));    // from the cache
  EXPECT_EQ(second->at("fresh.txt"), sha256_hex("dddd"));  // read again

  // The second walk copied the old digest into its own result, so later walks would go on
  // answering "aaaa". Dropping the root's entry leaves nothing to compare with, and the next walk
  // reads every file.
  cache.forget(r);
  EXPECT_EQ(hash_tree_blocking(r, cache)->at("old.txt"), sha256_hex("cccc"));
}

TEST(HashTree, ManyFilesHashInParallelToTheSameMap) {
  test_support::TempDir dir;
  HashMap expected;
  for (int i = 0; i < 300; ++i) {
    // Spreads the files over seven directories with sizes from 1 byte (i = 0) to 11,066 bytes (i =
    // 299). No two contents are equal, so a digest attached to the wrong path shows up. 300 files
    // are far below kFilesPerMerge, so the threads' lists are merged as one range.
    const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    const std::string content = std::string(static_cast<size_t>(i) * 37, 'x') + std::to_string(i);
    write_file(dir.path() / rel, content);
    expected[rel] = sha256_hex(content);
  }
  TreeHashCache cache;
  EXPECT_EQ(hash_tree_blocking(dir.path(), cache).value(), expected);
}

TEST(HashMapFiles, LoadSaveAndRefuseMalformed) {
  test_support::TempDir dir;
  const auto p = dir.path() / "x/y.json";
  // A file that does not exist is a success holding nullopt, distinct from the errors that
  // malformed files give below.
  EXPECT_EQ(load_hash_map(p).value(), std::nullopt);
  ASSERT_TRUE(save_hash_map(p, HashMap{{"src/a.txt", sha256_hex("a")}}));
  EXPECT_EQ(read_file(p), "{\"src/a.txt\":\"" + sha256_hex("a") + "\"}");
  EXPECT_FALSE(path_exists(dir.path() / "x/.y.json.nivra-tmp"));
  // In turn: not an object, a value that is not a string, cut short, and a key given twice. The
  // duplicate is an error; neither value wins.
  for (const std::string bad : {"[]", "{\"a\":1}", "{", "{\"a\":\"1\",\"a\":\"2\"}"}) {
    write_file(p, bad);
    auto loaded = load_hash_map(p);
    ASSERT_FALSE(loaded) << bad;
    EXPECT_NE(loaded.error().to_string().find("parse '" + p.string() + "'"), std::string::npos);
  }
}

// A base map written as it is made is the file save_hash_map writes, names
// that need escapes or repairs included, and reads back as the same map.
TEST(HashMapFiles, TextFormIsTheSavedFile) {
  test_support::TempDir dir;
  const HashMap map{{"a \"quoted\" name", sha256_hex("a")},
                    {"back\\slash", "h2"},
                    {"ctl\x01name", ""},
                    {"not utf-8 \xff", "v\xfe"},
                    {"src/\xc3\xa9t\xc3\xa9.txt", sha256_hex("b")}};
  HashMapText text;
  // Added in the map's own order, since the two files are compared byte for byte below.
  for (const auto& [key, value] : map) text.add(key, value);
  EXPECT_EQ(text.size(), map.size());
  const auto saved = dir.path() / "saved.json";
  const auto written = dir.path() / "written.json";
  ASSERT_TRUE(save_hash_map(saved, map));
  ASSERT_TRUE(save_hash_map_text(written, text.take()));
  EXPECT_EQ(read_file(written), read_file(saved));
  EXPECT_EQ(load_hash_map(written).value(), load_hash_map(saved).value());
}

// The walk's flat form holds what its map form says, looked up either way.
TEST(TreeHash, FlatFormMatchesTheMap) {
  test_support::TempDir dir;
  const auto r = dir.path();
  // "b-c.txt" sorts before "b/c.txt" because '-' is a lower byte than '/', whereas going directory
  // by directory would put b's contents first. The binary search in find needs order by whole
  // path, and this pair catches a list that lacks it.
  for (const std::string rel : {"a.txt", "b/c.txt", "b/d/e.txt", "b-c.txt", "z.txt"}) {
    ASSERT_TRUE(ensure_parent_dir(r / rel));
    write_file(r / rel, "content of " + rel);
  }
  TreeHashCache cache;
  auto files = tree_files_blocking(r, cache).value();
  const HashMap map = hash_tree_blocking(r, cache).value();
  ASSERT_EQ(files->size(), map.size());
  EXPECT_EQ(files->to_hash_map(), map);
  TreeFiles::Lookup in_order(*files);
  for (const auto& [path, hex] : map) {
    const TreeFiles::File* found = files->find(path);
    ASSERT_NE(found, nullptr) << path;
    EXPECT_TRUE(is_hex_of(found->hash, hex)) << path;
    EXPECT_EQ(in_order.find(path), found) << path;
  }
  // A directory has no entry of its own: the search for "b" stops at "b-c.txt", which is not
  // equal. "zz.txt" sorts after the last path, so the search ends past the list and must not read
  // there.
  EXPECT_EQ(files->find("b"), nullptr);
  EXPECT_EQ(files->find("zz.txt"), nullptr);
  EXPECT_FALSE(is_hex_of(files->find("a.txt")->hash, "h2"));
}

// Each write goes through a temporary sibling of its own, so a name another
// writer holds (here a directory squatting on the one fixed name writes
// used to share) never blocks it, and none is left when the rename fails.
TEST(AtomicWrites, ATemporaryNameOfTheirOwnAndNoneLeftBehind) {
  struct Case {
    std::string name;
    std::function<base::Result<void>(const fs::path& dir, const std::string& file, const std::string& bytes)> write;
  };
  const std::vector<Case> cases = {
      {"write_atomic", [](const fs::path& dir, const std::string& file,
                          const std::string& bytes) { return write_atomic(dir / file, bytes, Flush::kYes); }},
      {"write_beneath", [](const fs::path& dir, const std::string& file,
                           const std::string& bytes) { return write_beneath(dir, file, bytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    // The directory is not empty, so neither a rename over it nor a plain removal could clear the
    // name out of the way.
    fs::create_directories(dir.path() / ".y.json.nivra-tmp" / "taken");
    ASSERT_TRUE(c.write(dir.path(), "y.json", "{}"));
    EXPECT_EQ(read_file(dir.path() / "y.json"), "{}");
    // A directory in the target's place makes the rename fail.
    write_file(dir.path() / "z.json" / "inside", "x");
    EXPECT_FALSE(c.write(dir.path(), "z.json", "{}"));
    // Listed after one write that succeeded and one that failed, so a temporary file left by
    // either would appear as an extra name.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".y.json.nivra-tmp", "y.json", "z.json"}));
    // A name too long to take the suffix is cut, not refused.
    const std::string long_name(250, 'n');
    ASSERT_TRUE(c.write(dir.path(), long_name, "long"));
    EXPECT_EQ(read_file(dir.path() / long_name), "long");
  }
}

TEST(TemporaryNameFor, IsATemporarySiblingThatFitsOneDirectoryEntry) {
  std::string accented(120, 'a');
  // Each é is two bytes, which makes the name 240 bytes long. If it has to be shortened to make
  // room for the suffix, a cut at a bare byte count could split a character; the UTF-8 check below
  // would notice.
  for (int i = 0; i < 60; ++i) accented += "\xc3\xa9";
  for (const std::string& name : {std::string("notes.md"), std::string(255, 'a'), accented}) {
    const std::string tmp = temporary_name_for(name);
    // The hash walk skips leftovers and remove_temporary_leftovers deletes them by this same test,
    // so a shortened name must still pass it.
    EXPECT_TRUE(base::is_temporary_sibling(tmp)) << tmp;
    EXPECT_LE(tmp.size(), 255u) << tmp;
    EXPECT_TRUE(base::is_valid_utf8(tmp)) << tmp;
  }
  EXPECT_TRUE(temporary_name_for("notes.md").starts_with(".notes.md.nivra-tmp-"));
}

TEST(RecordStoreSync, SetsPairsDropsDeletionsAndLeavesABrokenRecordAlone) {
  test_support::TempDir dir;
  const auto main = dir.path();
  ASSERT_TRUE(save_hash_map(store_sync_path(main), HashMap{{"a", "1"}, {"b", "2"}}));
  // The second argument sets pairs and the third drops keys: "a" is overwritten, "c" added and "b"
  // removed.
  record_store_sync(main, {{"c", "3"}, {"a", "9"}}, {"b"});
  EXPECT_EQ(load_hash_map(store_sync_path(main)).value(), std::optional<HashMap>(HashMap{{"a", "9"}, {"c", "3"}}));

  telemetry::CaptureSink sink;
  write_file(store_sync_path(main), "not json");
  // Nothing is returned to check, so the failure shows only in the log. The unreadable record
  // stays as it was and is not replaced by one that knows only "d".
  record_store_sync(main, {{"d", "4"}}, {});
  EXPECT_EQ(read_file(store_sync_path(main)), "not json");
  EXPECT_EQ(sink.count("failed to record store sync state"), 1u);
}

TEST(BatchPathsBySize, Table) {
  constexpr int64_t kMiB = 1 << 20;
  auto sizes_of = [](const std::vector<int64_t>& sizes) {
    std::map<std::string, int64_t> m;
    for (size_t i = 0; i < sizes.size(); ++i) m["p" + std::to_string(i)] = sizes[i];
    return m;
  };
  auto paths_of = [](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("p" + std::to_string(i));
    return out;
  };
  // Reduces batches to their lengths, so the table checks where the cuts fall and not which paths
  // land in each batch.
  auto shape = [](const std::vector<std::vector<std::string>>& batches) {
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  };
  // With no sizes known, only the count limit of 50 paths applies.
  EXPECT_EQ(shape(batch_paths_by_size(paths_of(120), {})), (std::vector<size_t>{50, 50, 20}));
  // 3 + 2 MiB is too much for one batch, so the second path starts a new one; 2 + 1 fits, and
  // adding 3 more does not.
  EXPECT_EQ(shape(batch_paths_by_size(paths_of(4), sizes_of({3 * kMiB, 2 * kMiB, 1 * kMiB, 3 * kMiB}))),
            (std::vector<size_t>{1, 2, 1}));
  // A file too large for any shared batch still travels, alone.
  EXPECT_EQ(shape(batch_paths_by_size(paths_of(2), sizes_of({10 * kMiB, 1}))), (std::vector<size_t>{1, 1}));
  // The limit is inclusive: exactly 4 MiB stays together.
  EXPECT_EQ(shape(batch_paths_by_size(paths_of(2), sizes_of({2 * kMiB, 2 * kMiB}))), (std::vector<size_t>{2}));
  // A negative size does not keep the 4 MiB file out of the batch. Adding INT64_MAX to the running
  // total would overflow, yet that path must simply start a batch of its own.
  EXPECT_EQ(shape(batch_paths_by_size(paths_of(3), sizes_of({-5, 4 * kMiB, INT64_MAX}))), (std::vector<size_t>{2, 1}));
  EXPECT_TRUE(batch_paths_by_size({}, {}).empty());
}

}  // namespace
}  // namespace project_fs
