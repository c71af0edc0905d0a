#include "project_fs/tree_hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"
#include "project_fs/layout.h"
#include "project_fs/tree_walk.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::sync"};

// Below this many files to read, one thread is quicker than starting more.
constexpr size_t kFilesPerThread = 16;

// Sets `rel` to `name` below `prefix`; false when the hash walk leaves the
// name out: a temporary sibling, a name that is not portable (logged), the
// top-level .nivra or a hidden path.
bool walked_name(const fs::path& dir, const std::string& prefix, std::string_view name, std::string& rel) {
  // Hidden already; named so that no later change of the hidden rule lets a
  // write cut short into a hash map.
  if (base::is_temporary_sibling(name)) return false;
  if (!is_portable_name(name)) {
    kLog.warn("skipping file with a name that is not portable",
              {{"dir", base::make_valid_utf8(dir.string())}, {"name", base::make_valid_utf8(std::string(name))}});
    return false;
  }
  rel.assign(prefix);
  if (!rel.empty()) rel.push_back('/');
  rel.append(name);
  return rel != layout::kNivraDir && !is_hidden_path(rel);
}

// A regular file the walk found, with its digest from the cache or, once
// read, from its bytes.
struct Found {
  std::string relative;
  uint64_t size;
  int64_t mtime_ns;
  Sha256Digest digest;
  bool cached;
};

base::Result<Sha256Digest> digest_file_with(const fs::path& file, std::vector<char>& buf) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::fail(os_error("open", errno).context("open '" + file.string() + "'"));
  Sha256 h;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::fail(os_error("read", err).context("hash '" + file.string() + "'"));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.digest();
}

// Hashes every item, on all cores when there are many; the first error wins.
base::Result<void> hash_all(const fs::path& root, const std::vector<Found*>& items) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min(cores, std::max<size_t>(1, items.size() / kFilesPerThread));
  std::atomic<size_t> next{0};
  std::mutex err_mu;
  std::optional<base::Error> first_error;
  auto work = [&] {
    std::vector<char> buf(kHashReadBytes);
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= items.size()) return;
      {
        std::lock_guard lock(err_mu);
        if (first_error) return;
      }
      auto h = digest_file_with(root / items[i]->relative, buf);
      if (!h) {
        std::lock_guard lock(err_mu);
        if (!first_error) first_error = std::move(h.error());
        return;
      }
      items[i]->digest = *h;
    }
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  }
  if (first_error) return base::fail(std::move(*first_error));
  return {};
}

int64_t mtime_of(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}
}  // namespace

TreeHashCache::RootEntry TreeHashCache::take(const fs::path& root) {
  std::lock_guard lock(mu_);
  auto it = roots_.find(root);
  if (it == roots_.end()) return {};
  RootEntry out = std::move(it->second);
  roots_.erase(it);
  return out;
}

void TreeHashCache::put(const fs::path& root, RootEntry entry) {
  std::lock_guard lock(mu_);
  roots_[root] = std::move(entry);
}

void TreeHashCache::forget(const fs::path& root) {
  std::lock_guard lock(mu_);
  roots_.erase(root);
}

base::Result<std::string> hash_file(const fs::path& file) {
  std::vector<char> buf(kHashReadBytes);
  TRY_ASSIGN(const Sha256Digest digest, digest_file_with(file, buf));
  return to_hex(digest);
}

base::Result<HashMap> hash_tree_blocking(const fs::path& root, TreeHashCache& cache, RootRule rule) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();

  if (rule == RootRule::kMustBeDirectory) {
    struct ::stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return base::fail(os_error("stat", errno).context("read dir '" + root.string() + "'"));
    }
    if (!S_ISDIR(st.st_mode)) return base::fail("read dir '" + root.string() + "': not a directory");
  }

  // Updated in place: entries of unchanged files stay as they are and are
  // stamped with this walk; those of changed files are replaced or dropped,
  // and when some file is gone, every entry without the stamp goes.
  static std::atomic<uint64_t> walks{0};
  const uint64_t walk = ++walks;
  TreeHashCache::RootEntry entries = cache.take(root);
  const size_t entries_before = entries.size();
  std::atomic<size_t> met{0};  // entries stamped, or found changed
  // Each worker keeps what it finds apart.
  std::vector<std::vector<Found>> found(kMaxWalkThreads);
  auto visit = [&entries, &found, &met, walk](const WalkDir& at, std::vector<WalkDir>& subdirs,
                                              size_t worker) -> base::Result<void> {
    TRY_ASSIGN(auto reader, DirReader::open(at.dir));
    std::string rel;
    for (;;) {
      TRY_ASSIGN(const struct dirent* e, reader.next(at.dir));
      if (e == nullptr) return {};
      const std::string_view name = e->d_name;
      if (!walked_name(at.dir, at.prefix, name, rel)) continue;
      struct ::stat st {};
      if (::fstatat(reader.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return base::fail(os_error("lstat '" + (at.dir / name).string() + "'", errno));
      }
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(WalkDir{at.dir / name, rel});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      const int64_t mtime = mtime_of(st);
      // Each path is met once, so no two workers touch one entry.
      auto p = entries.find(rel);
      if (p == entries.end()) {
        found[worker].push_back(Found{rel, size, mtime, {}, false});
        continue;
      }
      met.fetch_add(1, std::memory_order_relaxed);
      if (p->second.size == size && p->second.mtime_ns == mtime) {
        p->second.walk = walk;
        found[worker].push_back(Found{rel, size, mtime, p->second.hash, true});
      } else {
        found[worker].push_back(Found{rel, size, mtime, {}, false});
      }
    }
  };
  TRY(walk_tree(WalkDir{root, ""}, visit, kMaxWalkThreads));

  std::vector<Found*> to_hash;
  for (auto& list : found) {
    for (Found& f : list) {
      if (!f.cached) to_hash.push_back(&f);
    }
  }
  TRY(hash_all(root, to_hash));
  for (Found* f : to_hash) {
    if (f->mtime_ns != 0 && f->mtime_ns + kCacheMarginNs < start_ns) {
      entries.insert_or_assign(f->relative, TreeHashCache::Entry{f->size, f->mtime_ns, f->digest, walk});
    } else {
      entries.erase(f->relative);
    }
  }
  if (met.load() != entries_before) {
    std::erase_if(entries, [walk](const auto& e) { return e.second.walk != walk; });
  }
  cache.put(root, std::move(entries));

  // The lists sorted on their own threads, then merged, so that each path
  // goes in at the end of the map.
  {
    std::vector<std::jthread> sorters;
    for (auto& list : found) {
      if (list.size() > 1) {
        sorters.emplace_back([&list] {
          std::sort(list.begin(), list.end(), [](const Found& a, const Found& b) { return a.relative < b.relative; });
        });
      }
    }
  }
  std::vector<std::pair<std::vector<Found>::iterator, std::vector<Found>::iterator>> heads;
  for (auto& list : found) {
    if (!list.empty()) heads.emplace_back(list.begin(), list.end());
  }
  HashMap result;
  while (!heads.empty()) {
    size_t least = 0;
    for (size_t i = 1; i < heads.size(); ++i) {
      if (heads[i].first->relative < heads[least].first->relative) least = i;
    }
    Found& f = *heads[least].first;
    result.emplace_hint(result.end(), std::move(f.relative), to_hex(f.digest));
    if (++heads[least].first == heads[least].second) heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(least));
  }
  return result;
}

size_t remove_temporary_leftovers(const fs::path& root, Reach reach) {
  std::atomic<size_t> removed{0};
  auto visit = [reach, &removed](const WalkDir& at, std::vector<WalkDir>& subdirs, size_t) -> base::Result<void> {
    auto reader = DirReader::open(at.dir);
    if (!reader) return {};
    std::string rel;
    for (;;) {
      auto e = reader->next(at.dir);
      if (!e || *e == nullptr) return {};
      const std::string_view name = (*e)->d_name;
      bool is_dir = (*e)->d_type == DT_DIR;
      if ((*e)->d_type == DT_UNKNOWN) {
        struct ::stat st {};
        if (::fstatat(reader->fd(), (*e)->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (base::is_temporary_sibling(name)) {
        if (!is_dir && ::unlinkat(reader->fd(), (*e)->d_name, 0) == 0) ++removed;
        continue;
      }
      if (reach == Reach::kFlat || !is_dir) continue;
      // The directories the hash walk enters, and no others: a hidden one is
      // never synchronised, and another session's copy may be mid-write.
      rel.assign(at.prefix);
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
      if (rel == layout::kNivraDir || is_hidden_path(rel) || !is_portable_name(name)) continue;
      subdirs.push_back(WalkDir{at.dir / name, rel});
    }
  };
  (void)walk_tree(WalkDir{root, ""}, visit, reach == Reach::kFlat ? 1 : kMaxWalkThreads);
  return removed;
}

runtime::Task<base::Result<HashMap>> hash_tree(fs::path root, std::shared_ptr<TreeHashCache> cache, RootRule rule) {
  auto job = [root, cache, rule] { return hash_tree_blocking(root, *cache, rule); };
  co_return co_await runtime::on_blocking_pool(std::move(job));
}

}  // namespace project_fs
