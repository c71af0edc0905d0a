// The walk of a directory tree on several threads for the session copy
// (which makes each directory before its entries are copied; the tree hash
// and the clean-up of temporary files use base's walk): each directory is
// listed by one thread, and the directories a listing finds are queued for
// the next free one. Also a plain reader of one directory's entries.
//
// Blocking; the visit runs on the walk's threads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/tree_walk.h"

namespace project_fs {

// At most this many threads list one tree: listing and copying is system
// calls on one file system. With a descriptor table each, a 100,000-file
// copy still gains from 8 to 14 threads.
inline constexpr size_t kMaxWalkThreads = 14;

// A directory of the tree: its path, and its path relative to the root ("").
struct WalkDir {
  std::filesystem::path dir;
  std::string prefix;
};

// Visits the root and every directory that a visit hands back, each on one of
// `workers` threads. visit(const WalkDir&, std::vector<WalkDir>& subdirs,
// size_t worker) returns base::Result<void>; the first error stops the walk
// and is returned.
template <class Visit>
base::Result<void> walk_tree(WalkDir root, Visit& visit, size_t workers) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WalkDir> queue;
  queue.push_back(std::move(root));
  size_t busy = 0;  // directories taken and not yet visited
  std::optional<base::Error> first_error;
  auto work = [&](size_t worker) {
    // Each listed directory and copied file is an open and a close, and
    // threads sharing one descriptor table queue on its lock for them. The
    // pool's threads are the walk's own, and nothing they open leaves them.
    if (workers > 1) base::own_descriptor_table();
    std::vector<WalkDir> subdirs;
    for (;;) {
      WalkDir next;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return first_error || !queue.empty() || busy == 0; });
        if (first_error || queue.empty()) return;
        next = std::move(queue.front());
        queue.pop_front();
        ++busy;
      }
      subdirs.clear();
      auto visited = visit(next, subdirs, worker);
      std::lock_guard lock(mu);
      --busy;
      if (!visited) {
        if (!first_error) first_error = std::move(visited.error());
      } else {
        for (auto& d : subdirs) queue.push_back(std::move(d));
      }
      cv.notify_all();
    }
  };
  if (workers <= 1) {
    work(0);
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t t = 0; t < workers; ++t) pool.emplace_back(work, t);
  }
  if (first_error) return base::fail(std::move(*first_error));
  return {};
}

// One directory read entry by entry. With kVanishedIsEmpty a directory that
// vanished (or is no longer one) reads as empty.
class DirReader {
 public:
  enum class Missing { kVanishedIsEmpty, kFails };

  static base::Result<DirReader> open(const std::filesystem::path& dir, Missing missing = Missing::kVanishedIsEmpty) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (missing == Missing::kVanishedIsEmpty && (errno == ENOENT || errno == ENOTDIR)) return DirReader(nullptr);
      return base::fail(read_error(dir, errno));
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return base::fail(read_error(dir, err));
    }
    return DirReader(d);
  }
  // "read dir '<dir>': <reason>", as a directory iterator words it.
  static base::Error read_error(const std::filesystem::path& dir, int err) {
    return base::Error("read dir '" + dir.string() + "': " + std::error_code(err, std::generic_category()).message());
  }
  DirReader(DirReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirReader& operator=(DirReader&&) = delete;
  ~DirReader() {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  int fd() const { return ::dirfd(dir_); }

  // The next entry other than "." and "..", nullptr at the end.
  base::Result<const struct dirent*> next(const std::filesystem::path& dir) {
    if (dir_ == nullptr) return nullptr;
    for (;;) {
      errno = 0;
      const struct dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return base::fail(read_error(dir, errno));
        return nullptr;
      }
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") return e;
    }
  }

 private:
  explicit DirReader(DIR* d) : dir_(d) {}
  DIR* dir_;
};

}  // namespace project_fs
