#include "project_fs/tree_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/tree_walk.h"
#include "base/utf8.h"
#include "project_fs/layout.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::sync"};

// Below this many files per thread, merging the threads' sorted lists on
// more threads costs more than it saves.
constexpr size_t kFilesPerMerge = 8192;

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

// Threads that walk and hash besides the caller's.
size_t walk_threads() { return std::max(1u, std::thread::hardware_concurrency()) - 1; }

// Opens the walk's root; a missing root, or one that is not a directory,
// is nullopt.
base::Result<std::optional<base::UniqueFd>> open_root(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return std::optional<base::UniqueFd>(base::UniqueFd(fd));
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<base::UniqueFd>();
  return base::fail("read dir '" + root.string() + "': " + std::error_code(errno, std::system_category()).message());
}

// What the hash walk takes: no temporary siblings, no names that are not
// portable (skipped with a warning), nothing hidden and not the top-level
// .nivra (a .nivra deeper down is an ordinary directory).
class HashRules final : public base::TreeRules {
 public:
  explicit HashRules(const fs::path& root) : root_(root) {}
  bool keep(const base::DirScope*, std::string_view relative, const base::ListedName& entry) const override {
    const std::string_view name = entry.name;
    // Hidden already; named so that no later change of the hidden rule lets
    // a write cut short into a hash map.
    if (base::is_temporary_sibling(name)) return false;
    if (!is_portable_name(name)) {
      const size_t dir_size = relative.size() > name.size() ? relative.size() - name.size() - 1 : 0;
      const fs::path dir = dir_size == 0 ? root_ : root_ / relative.substr(0, dir_size);
      kLog.warn("skipping file with a name that is not portable",
                {{"dir", base::make_valid_utf8(dir.string())}, {"name", base::make_valid_utf8(name)}});
      return false;
    }
    if (name.front() == '.') return name == layout::kNivraDir && relative != layout::kNivraDir;
    return true;
  }

 private:
  const fs::path& root_;
};

// A file as hashed (or answered by the cache) on one of the walk's threads:
// its path lies in that thread's buffer of paths.
struct Hashed {
  size_t path_at;
  size_t path_size;
  TreeFiles::File file;
  std::string_view path_in(const char* paths) const { return std::string_view(paths + path_at, path_size); }
};

// One thread's file met in path order: the file and its thread's paths.
struct HashedRef {
  const Hashed* item;
  const char* paths;
  std::string_view path() const { return item->path_in(paths); }
};

// Hashes the regular files the walk meets, each thread into its own list;
// the first error stops the walk.
class HashVisitor final : public base::TreeVisitor {
 public:
  HashVisitor(const fs::path& root, const TreeFiles* previous, int64_t start_ns, size_t workers)
      : root_(root), previous_(previous), start_ns_(start_ns), slots_(workers) {}

  bool visit(size_t worker, int dir_fd, std::string_view dir_relative, const base::ListedName& entry,
             const base::TreeKey&) override {
    if (entry.type != base::EntryType::File) return true;
    Slot& slot = slots_[worker];
    // The path goes straight into the thread's buffer, and back out of it
    // when the file is passed over.
    const size_t at = slot.paths.size();
    slot.paths.append(dir_relative);
    if (!dir_relative.empty()) slot.paths += '/';
    slot.paths.append(entry.name);
    const std::string_view rel(slot.paths.data() + at, slot.paths.size() - at);
    auto pass_over = [&slot, at] {
      slot.paths.resize(at);
      return true;
    };
    auto keep = [&slot, at](const TreeFiles::File& file) {
      slot.hashed.push_back(Hashed{at, slot.paths.size() - at, file});
      return true;
    };
    const char* name = entry.name.data();
    const TreeFiles::File* cached = previous_ != nullptr ? previous_->find(rel) : nullptr;
    if (cached != nullptr && cached->cacheable) {
      struct ::stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) return pass_over();  // gone since the listing
        return fail(os_error("lstat '" + (root_ / rel).string() + "'", err));
      }
      if (!S_ISREG(st.st_mode)) return pass_over();
      if (cached->size == static_cast<uint64_t>(st.st_size) && cached->mtime_ns == mtime_of(st)) return keep(*cached);
    }
    // Never through a link, and never waiting on a FIFO swapped in since the
    // listing: what is opened must still be a regular file.
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT || err == ELOOP) return pass_over();  // gone, or a link now
      return fail(os_error("open", err).context("open '" + (root_ / rel).string() + "'"));
    }
    base::UniqueFd file(fd);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      return fail(os_error("fstat '" + (root_ / rel).string() + "'", err));
    }
    if (!S_ISREG(st.st_mode)) return pass_over();
    FileDigest& h = slot.digest;
    h.begin();
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, slot.buffer.data(), slot.buffer.size());
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return fail(os_error("read", err).context("hash '" + (root_ / rel).string() + "'"));
      }
      if (n == 0) break;
      h.update(slot.buffer.data(), static_cast<size_t>(n));
      total += static_cast<uint64_t>(n);
      // A short read that reaches the size the file had is its end: no
      // further read needed to learn it.
      if (static_cast<size_t>(n) < slot.buffer.size() && total == size) break;
    }
    const int64_t mtime = mtime_of(st);
    return keep(TreeFiles::File{size, mtime, h.finish(), cacheable_mtime(mtime, start_ns_)});
  }

  bool failed(std::string_view relative, std::error_code error) override {
    // A directory that vanished (or turned into something else) during the
    // walk is skipped.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::too_many_symbolic_link_levels) {
      return true;
    }
    const std::string message = std::error_code(error.value(), std::system_category()).message();
    return fail(base::Error("read dir '" + (relative.empty() ? root_ : root_ / relative).string() + "': " + message));
  }

  std::optional<base::Error> take_error() { return std::move(error_); }

  // After the walk, on its threads: each thread's list sorted on that thread,
  // then the lists cut at common paths into ranges, each merged on a thread
  // of its own into its own part of one list in path order, and from that
  // list the flat result made.
  void leaving(size_t worker, size_t team) override {
    if (failed_.load()) return;  // the walk's result is its error
    Slot& own = slots_[worker];
    const char* paths = own.paths.data();
    std::sort(own.hashed.begin(), own.hashed.end(),
              [paths](const Hashed& a, const Hashed& b) { return a.path_in(paths) < b.path_in(paths); });
    {
      std::lock_guard lock(mu_);
      if (!barrier_) {
        team_ = team;
        barrier_.emplace(static_cast<std::ptrdiff_t>(team), Cutter{this});
      }
    }
    barrier_->arrive_and_wait();  // every list sorted, and cut by the last to come
    if (worker < parts_.size()) merge(std::move(parts_[worker]), sorted_.data() + part_starts_[worker]);
    barrier_->arrive_and_wait();  // every range merged
    if (worker == 0) make_result();
  }

  std::shared_ptr<const TreeFiles> take_result() { return std::move(result_); }

 private:
  struct Cursor {
    const Hashed* next;
    const Hashed* end;
    const char* paths;
    std::string_view path() const { return next->path_in(paths); }
  };

  struct Cutter {
    HashVisitor* visitor;
    void operator()() noexcept { visitor->cut(); }
  };

  // The cuts, made once by one thread while the others wait: paths taken
  // evenly from every sorted list, so that each range holds about as many
  // files as the next.
  void cut() {
    if (cut_made_) return;  // the second meeting
    cut_made_ = true;
    std::vector<Cursor> lists;
    size_t n = 0;
    for (auto& slot : slots_) {
      n += slot.hashed.size();
      if (!slot.hashed.empty()) {
        lists.push_back(Cursor{slot.hashed.data(), slot.hashed.data() + slot.hashed.size(), slot.paths.data()});
      }
    }
    sorted_.resize(n);
    const size_t ranges = std::clamp<size_t>(n / kFilesPerMerge, 1, team_);
    std::vector<std::string_view> samples;
    for (const Cursor& list : lists) {
      const size_t size = static_cast<size_t>(list.end - list.next);
      for (size_t k = 1; k < ranges; ++k) {
        samples.push_back(Cursor{list.next + size * k / ranges, list.end, list.paths}.path());
      }
    }
    std::sort(samples.begin(), samples.end());
    parts_.assign(ranges, {});
    for (const Cursor& list : lists) {
      const Hashed* from = list.next;
      for (size_t r = 0; r < ranges; ++r) {
        const Hashed* to = list.end;
        if (r + 1 < ranges) {
          const std::string_view cut = samples[samples.size() * (r + 1) / ranges];
          to = std::lower_bound(from, list.end, cut,
                                [&list](const Hashed& h, std::string_view c) { return h.path_in(list.paths) < c; });
        }
        if (from != to) parts_[r].push_back(Cursor{from, to, list.paths});
        from = to;
      }
    }
    part_starts_.assign(ranges, 0);
    size_t at = 0;
    for (size_t r = 0; r < ranges; ++r) {
      part_starts_[r] = at;
      for (const Cursor& c : parts_[r]) at += static_cast<size_t>(c.end - c.next);
    }
  }

  static void merge(std::vector<Cursor> heads, HashedRef* into) {
    auto later = [](const Cursor& a, const Cursor& b) { return b.path() < a.path(); };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      Cursor& c = heads.back();
      *into++ = HashedRef{c.next++, c.paths};
      if (c.next == c.end) {
        heads.pop_back();
      } else {
        std::push_heap(heads.begin(), heads.end(), later);
      }
    }
  }

  void make_result() {
    auto files = std::make_shared<TreeFiles>();
    size_t bytes = 0;
    for (const HashedRef& ref : sorted_) bytes += ref.item->path_size;
    files->reserve(sorted_.size(), bytes);
    for (const HashedRef& ref : sorted_) files->push_back(ref.path(), ref.item->file);
    result_ = std::move(files);
  }

  struct Slot {
    std::vector<char> buffer = std::vector<char>(kHashReadBytes);
    FileDigest digest;
    std::string paths;  // the paths of `hashed`, back to back
    std::vector<Hashed> hashed;
  };

  bool fail(base::Error e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    failed_.store(true);
    return false;
  }

  const fs::path& root_;
  const TreeFiles* previous_;
  const int64_t start_ns_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::optional<base::Error> error_;
  std::atomic<bool> failed_{false};
  // The work after the walk.
  std::optional<std::barrier<Cutter>> barrier_;
  size_t team_ = 1;
  bool cut_made_ = false;
  std::vector<std::vector<Cursor>> parts_;
  std::vector<size_t> part_starts_;
  std::vector<HashedRef> sorted_;
  std::shared_ptr<const TreeFiles> result_ = std::make_shared<const TreeFiles>();
};

// The directories the hash walk enters, and no others (a hidden one is
// never synchronised, and another session's copy may be mid-write); within
// them only temporary siblings that are not directories are visited.
class LeftoverRules final : public base::TreeRules {
 public:
  bool keep(const base::DirScope*, std::string_view relative, const base::ListedName& entry) const override {
    const std::string_view name = entry.name;
    if (base::is_temporary_sibling(name)) return entry.type != base::EntryType::Dir;
    if (entry.type != base::EntryType::Dir) return false;
    if (name.front() == '.' && !(name == layout::kNivraDir && relative != layout::kNivraDir)) return false;
    return is_portable_name(name);
  }
};

class LeftoverVisitor final : public base::TreeVisitor {
 public:
  bool visit(size_t, int dir_fd, std::string_view, const base::ListedName& entry, const base::TreeKey&) override {
    if (entry.type == base::EntryType::Dir || !base::is_temporary_sibling(entry.name)) return true;
    if (::unlinkat(dir_fd, entry.name.data(), 0) == 0) removed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool failed(std::string_view, std::error_code) override { return true; }
  std::atomic<size_t> removed{0};
};
}  // namespace

int64_t mtime_of(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

const TreeFiles::File* TreeFiles::find(std::string_view path) const {
  size_t lo = 0, hi = files_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (this->path(mid) < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < files_.size() && this->path(lo) == path ? &files_[lo] : nullptr;
}

HashMap TreeFiles::to_hash_map() const {
  HashMap map;
  for (size_t i = 0; i < size(); ++i) map.emplace_hint(map.end(), path(i), to_hex(files_[i].hash));
  return map;
}

HashMapText TreeFiles::to_hash_map_text() const {
  HashMapText text;
  for (size_t i = 0; i < size(); ++i) text.add(path(i), to_hex(files_[i].hash));
  return text;
}

void TreeFiles::reserve(size_t files, size_t path_bytes) {
  paths_.reserve(path_bytes);
  ends_.reserve(files);
  files_.reserve(files);
}

void TreeFiles::push_back(std::string_view path, const File& file) {
  paths_.append(path);
  ends_.push_back(paths_.size());
  files_.push_back(file);
}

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

base::Result<std::shared_ptr<const TreeFiles>> tree_files_blocking(const fs::path& root, TreeHashCache& cache,
                                                                   RootRule rule) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();

  if (rule == RootRule::kMustBeDirectory) {
    struct ::stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return base::fail(os_error("stat", errno).context("read dir '" + root.string() + "'"));
    }
    if (!S_ISDIR(st.st_mode)) return base::fail("read dir '" + root.string() + "': not a directory");
  }

  TRY_ASSIGN(auto start, open_root(root));
  if (!start) {
    cache.forget(root);
    return std::make_shared<const TreeFiles>();
  }
  TreeHashCache::RootEntry previous = cache.take(root);
  const size_t threads = walk_threads();
  HashRules rules(root);
  std::shared_ptr<const TreeFiles> files;
  {
    HashVisitor visitor(root, previous.get(), start_ns, threads + 1);
    // Each file is an open and a close: threads of their own tables do not
    // queue on one table's lock for them.
    base::TreeWalkOptions options{std::nullopt, threads};
    options.private_descriptors = true;
    base::visit_tree(std::move(*start), rules, visitor, options);
    // On an error the root's entry stays out: the next walk reads every file.
    if (auto error = visitor.take_error()) return base::fail(std::move(*error));
    files = visitor.take_result();
  }
  previous.reset();
  cache.put(root, files);
  return files;
}

runtime::Task<base::Result<std::shared_ptr<const TreeFiles>>> tree_files(fs::path root,
                                                                         std::shared_ptr<TreeHashCache> cache,
                                                                         RootRule rule) {
  auto job = [root, cache, rule] { return tree_files_blocking(root, *cache, rule); };
  co_return co_await runtime::on_blocking_pool(std::move(job));
}

base::Result<HashMap> hash_tree_blocking(const fs::path& root, TreeHashCache& cache, RootRule rule) {
  TRY_ASSIGN(auto files, tree_files_blocking(root, cache, rule));
  return files->to_hash_map();
}

size_t remove_temporary_leftovers(const fs::path& root, Reach reach) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  LeftoverRules rules;
  LeftoverVisitor visitor;
  const std::optional<size_t> depth = reach == Reach::kFlat ? std::optional<size_t>(1) : std::nullopt;
  base::visit_tree(base::UniqueFd(fd), rules, visitor, base::TreeWalkOptions{depth, walk_threads()});
  return visitor.removed.load();
}

runtime::Task<base::Result<HashMap>> hash_tree(fs::path root, std::shared_ptr<TreeHashCache> cache, RootRule rule) {
  auto job = [root, cache, rule] { return hash_tree_blocking(root, *cache, rule); };
  co_return co_await runtime::on_blocking_pool(std::move(job));
}

}  // namespace project_fs
