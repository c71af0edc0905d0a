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

#include <openssl/evp.h>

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

int64_t mtime_of(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Threads that walk and hash besides the caller's.
size_t walk_threads() { return std::max(1u, std::thread::hardware_concurrency()) - 1; }

std::string joined(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty()) out += '/';
  out.append(name);
  return out;
}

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

// SHA-256 with the algorithm fetched once and a context kept from file to
// file: OpenSSL 3 looks the algorithm up behind a shared lock on every
// implicit use, and threads hashing many small files queue on that lock.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {}
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void begin() { EVP_DigestInit_ex(ctx_, algorithm(), nullptr); }
  void update(const char* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  Sha256Digest finish() {
    Sha256Digest out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  static const EVP_MD* algorithm() {
    static const EVP_MD* const md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
      return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
  }
  EVP_MD_CTX* ctx_;
};

// A file as hashed (or answered by the cache) on one of the walk's threads.
struct Hashed {
  std::string relative;
  TreeHashCache::Entry entry;
  std::string hex;   // the digest's text, made on the walk's thread
  bool keep_cached;  // from the cache, or old enough to be cached
};

// Hashes the regular files the walk meets, each thread into its own list;
// the first error stops the walk.
class HashVisitor final : public base::TreeVisitor {
 public:
  HashVisitor(const fs::path& root, const TreeHashCache::RootEntry& previous, int64_t start_ns, size_t workers)
      : root_(root), previous_(previous), start_ns_(start_ns), slots_(workers) {}

  bool visit(size_t worker, int dir_fd, std::string_view dir_relative, const base::ListedName& entry,
             const base::TreeKey&) override {
    if (entry.type != base::EntryType::File) return true;
    Slot& slot = slots_[worker];
    std::string rel = joined(dir_relative, entry.name);
    const char* name = entry.name.data();
    auto p = std::lower_bound(previous_.begin(), previous_.end(), rel,
                              [](const auto& e, const std::string& r) { return e.first < r; });
    if (p != previous_.end() && p->first == rel) {
      struct ::stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) return true;  // gone since the listing
        return fail(os_error("lstat '" + (root_ / rel).string() + "'", err));
      }
      if (!S_ISREG(st.st_mode)) return true;
      if (p->second.size == static_cast<uint64_t>(st.st_size) && p->second.mtime_ns == mtime_of(st)) {
        slot.hashed.push_back(Hashed{std::move(rel), p->second, to_hex(p->second.hash), true});
        return true;
      }
    }
    // Never through a link, and never waiting on a FIFO swapped in since the
    // listing: what is opened must still be a regular file.
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT || err == ELOOP) return true;  // gone, or a link now
      return fail(os_error("open", err).context("open '" + (root_ / rel).string() + "'"));
    }
    base::UniqueFd file(fd);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      return fail(os_error("fstat '" + (root_ / rel).string() + "'", err));
    }
    if (!S_ISREG(st.st_mode)) return true;
    Digest& h = slot.digest;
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
    const bool cacheable = mtime != 0 && mtime + kCacheMarginNs < start_ns_;
    const TreeHashCache::Entry fresh{size, mtime, h.finish()};
    slot.hashed.push_back(Hashed{std::move(rel), fresh, to_hex(fresh.hash), cacheable});
    return true;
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
  // list the result and the cache made again at the same time.
  void leaving(size_t worker, size_t team) override {
    if (failed_.load()) return;  // the walk's result is its error
    Slot& own = slots_[worker];
    std::sort(own.hashed.begin(), own.hashed.end(),
              [](const Hashed& a, const Hashed& b) { return a.relative < b.relative; });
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
    const bool cache_apart = team > 1 && sorted_.size() >= kFilesPerMerge;
    if (worker == 0) make_result();
    if (worker == (cache_apart ? 1 : 0)) make_cache();
  }

  HashMap take_result() { return std::move(result_); }
  TreeHashCache::RootEntry take_cache() { return std::move(fresh_); }

 private:
  using Cursor = std::pair<Hashed*, Hashed*>;  // next, end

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
      if (!slot.hashed.empty()) lists.emplace_back(slot.hashed.data(), slot.hashed.data() + slot.hashed.size());
    }
    sorted_.resize(n);
    const size_t ranges = std::clamp<size_t>(n / kFilesPerMerge, 1, team_);
    std::vector<const std::string*> samples;
    for (const auto& [begin, end] : lists) {
      const size_t size = static_cast<size_t>(end - begin);
      for (size_t k = 1; k < ranges; ++k) samples.push_back(&begin[size * k / ranges].relative);
    }
    std::sort(samples.begin(), samples.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    parts_.assign(ranges, {});
    for (const auto& [begin, end] : lists) {
      Hashed* from = begin;
      for (size_t r = 0; r < ranges; ++r) {
        Hashed* to = end;
        if (r + 1 < ranges) {
          const std::string& cut = *samples[samples.size() * (r + 1) / ranges];
          to = std::lower_bound(from, end, cut, [](const Hashed& h, const std::string& c) { return h.relative < c; });
        }
        if (from != to) parts_[r].emplace_back(from, to);
        from = to;
      }
    }
    part_starts_.assign(ranges, 0);
    size_t at = 0;
    for (size_t r = 0; r < ranges; ++r) {
      part_starts_[r] = at;
      for (const auto& [begin, end] : parts_[r]) at += static_cast<size_t>(end - begin);
    }
  }

  static void merge(std::vector<Cursor> heads, Hashed** into) {
    auto later = [](const Cursor& a, const Cursor& b) { return b.first->relative < a.first->relative; };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      Cursor& c = heads.back();
      *into++ = c.first++;
      if (c.first == c.second) {
        heads.pop_back();
      } else {
        std::push_heap(heads.begin(), heads.end(), later);
      }
    }
  }

  // Paths are read by both, so both copy them; only the text moves.
  void make_result() {
    for (Hashed* item : sorted_) result_.emplace_hint(result_.end(), item->relative, std::move(item->hex));
  }
  // The cache made again from the files as found (what is gone goes with
  // them; nothing is inserted or searched for).
  void make_cache() {
    fresh_.reserve(sorted_.size());
    for (const Hashed* item : sorted_) {
      if (item->keep_cached) fresh_.emplace_back(item->relative, item->entry);
    }
  }

  struct Slot {
    std::vector<char> buffer = std::vector<char>(kHashReadBytes);
    Digest digest;
    std::vector<Hashed> hashed;
  };

  bool fail(base::Error e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    failed_.store(true);
    return false;
  }

  const fs::path& root_;
  const TreeHashCache::RootEntry& previous_;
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
  std::vector<Hashed*> sorted_;
  HashMap result_;
  TreeHashCache::RootEntry fresh_;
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

  TRY_ASSIGN(auto start, open_root(root));
  if (!start) {
    cache.forget(root);
    return HashMap();
  }
  const TreeHashCache::RootEntry previous = cache.take(root);
  const size_t threads = walk_threads();
  HashRules rules(root);
  HashVisitor visitor(root, previous, start_ns, threads + 1);
  // Each file is an open and a close: threads of their own tables do not
  // queue on one table's lock for them.
  base::TreeWalkOptions options{std::nullopt, threads};
  options.private_descriptors = true;
  base::visit_tree(std::move(*start), rules, visitor, options);
  // On an error the root's entry stays out: the next walk reads every file.
  if (auto error = visitor.take_error()) return base::fail(std::move(*error));
  cache.put(root, visitor.take_cache());
  return visitor.take_result();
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
