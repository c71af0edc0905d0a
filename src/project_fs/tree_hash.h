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

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "project_fs/hash_map.h"
#include "runtime/task.h"

namespace project_fs {

class TreeHashCache {
 public:
  struct Entry {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    Sha256Digest hash;  // as bytes: a cache of 100,000 files is kept in memory
  };
  // In path order, each path once: looked up from the walk's threads, and
  // made again from the walk's sorted files at its end (no insert each).
  using RootEntry = std::vector<std::pair<std::string, Entry>>;

  // The root's entry, taken out (empty when there is none).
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
inline constexpr size_t kHashReadBytes = 65536;

enum class RootRule {
  kMissingIsEmpty,   // a missing root is an empty tree
  kMustBeDirectory,  // a missing root, or one that is not a directory, fails
};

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
