// The tree walk: the regular files under a directory as a hash map, with a
// per-directory cache of (size, mtime, hash) so that unchanged files are not
// read again. Hidden paths, the top-level .nivra, temporary siblings of
// writes cut short, links and names that are not portable (a "\" or bytes
// that are not UTF-8; skipped with a warning) are left out.
//
// TreeHashCache is shared by one ProjectFs and safe from any thread: its
// mutex is held only to take out or put back one root's entry. The walk is
// blocking and lists, reads and hashes on every core (one parallel walk);
// hash_tree runs it on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "project_fs/hash_map.h"
#include "runtime/task.h"

namespace project_fs {

// The regular files of a tree as one walk found them, in path order, flat:
// the paths back to back in one buffer and beside each its size, mtime and
// digest as bytes, so that 100,000 files take some 9 MB where a hash map of
// strings took 25. Immutable once made; safe to read from any thread.
class TreeFiles {
 public:
  struct File {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    Sha256Digest hash{};
    // Old enough that the next walk takes the hash without reading the file
    // when size and mtime still match.
    bool cacheable = false;
  };

  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  std::string_view path(size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(paths_).substr(start, ends_[i] - start);
  }
  const File& file(size_t i) const { return files_[i]; }
  // The file at `path`, nullptr when there is none.
  const File* find(std::string_view path) const;
  // The hash map form: each path to its lower-case hex digest.
  HashMap to_hash_map() const;
  // The same in its stored form.
  HashMapText to_hash_map_text() const;

  // Made in ascending path order, each path once.
  void reserve(size_t files, size_t path_bytes);
  void push_back(std::string_view path, const File& file);

  // Looks paths up in ascending order, in one pass (see SortedLookup).
  class Lookup {
   public:
    explicit Lookup(const TreeFiles& files) : files_(files) {}
    const File* find(std::string_view path) {
      while (next_ < files_.size() && files_.path(next_) < path) ++next_;
      return next_ < files_.size() && files_.path(next_) == path ? &files_.file(next_) : nullptr;
    }

   private:
    const TreeFiles& files_;
    size_t next_ = 0;
  };

 private:
  std::string paths_;
  std::vector<size_t> ends_;  // where each path ends in paths_
  std::vector<File> files_;
};

// The last walk of each root, kept so that the next one reads only files
// that changed (those it marks cacheable); the same snapshot is the walk's
// result, so keeping it costs nothing more.
class TreeHashCache {
 public:
  using RootEntry = std::shared_ptr<const TreeFiles>;

  // The root's entry, taken out (null when there is none).
  RootEntry take(const std::filesystem::path& root);
  void put(const std::filesystem::path& root, RootEntry entry);
  void forget(const std::filesystem::path& root);

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, RootEntry> roots_;
};

// A file whose mtime lies less than this before a walk's start is not
// cached: it may still be changing within the clock's resolution.
inline constexpr int64_t kCacheMarginNs = 2'000'000'000;

// A file's modification time in nanoseconds (0 for one before the epoch).
int64_t mtime_of(const struct ::stat& st);
// Whether a file with this mtime, hashed by a walk that started at
// `start_ns`, may keep its hash for the next walk.
inline bool cacheable_mtime(int64_t mtime_ns, int64_t start_ns) {
  return mtime_ns != 0 && mtime_ns + kCacheMarginNs < start_ns;
}
inline constexpr size_t kHashReadBytes = 65536;

enum class RootRule {
  kMissingIsEmpty,   // a missing root is an empty tree
  kMustBeDirectory,  // a missing root, or one that is not a directory, fails
};

// The walk itself; its result is also what the cache keeps of `root`.
base::Result<std::shared_ptr<const TreeFiles>> tree_files_blocking(const std::filesystem::path& root,
                                                                   TreeHashCache& cache,
                                                                   RootRule rule = RootRule::kMissingIsEmpty);
runtime::Task<base::Result<std::shared_ptr<const TreeFiles>>> tree_files(std::filesystem::path root,
                                                                         std::shared_ptr<TreeHashCache> cache,
                                                                         RootRule rule = RootRule::kMissingIsEmpty);

// The same walk as a hash map.
base::Result<HashMap> hash_tree_blocking(const std::filesystem::path& root, TreeHashCache& cache,
                                         RootRule rule = RootRule::kMissingIsEmpty);

runtime::Task<base::Result<HashMap>> hash_tree(std::filesystem::path root, std::shared_ptr<TreeHashCache> cache,
                                               RootRule rule = RootRule::kMissingIsEmpty);

// Removes the temporary siblings writes cut short left behind: in every
// directory the walk of `root` enters (kTree), or in `root` alone (kFlat, for
// the state directories under .nivra). Returns how many were removed; an
// entry that cannot be removed is passed over. Blocking.
enum class Reach { kTree, kFlat };
size_t remove_temporary_leftovers(const std::filesystem::path& root, Reach reach);

// The SHA-256 of one file read in 64 KiB pieces; "open '{}'" / "hash '{}'".
base::Result<std::string> hash_file(const std::filesystem::path& file);

}  // namespace project_fs
