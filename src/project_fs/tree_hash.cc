#include "project_fs/tree_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"
#include "project_fs/layout.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::sync"};

// Below this many files to read, one thread is quicker than starting more.
constexpr size_t kFilesPerThread = 16;

struct ToHash {
  std::string relative;
  fs::path full;
  uint64_t size;
  int64_t mtime_ns;
  std::string hash;
};

base::Result<std::string> hash_file_with(const fs::path& file, std::vector<char>& buf) {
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
  return h.hex();
}

// Hashes every item, on all cores when there are many; the first error wins.
base::Result<void> hash_all(std::vector<ToHash>& items) {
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
      auto h = hash_file_with(items[i].full, buf);
      if (!h) {
        std::lock_guard lock(err_mu);
        if (!first_error) first_error = std::move(h.error());
        return;
      }
      items[i].hash = std::move(*h);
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
  return hash_file_with(file, buf);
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

  TreeHashCache::RootEntry previous = cache.take(root);
  TreeHashCache::RootEntry fresh;
  HashMap result;
  std::vector<ToHash> to_hash;

  std::vector<std::pair<fs::path, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A directory that vanished during the walk is skipped; the root's own
      // presence was settled above by the rule.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
      return base::fail("read dir '" + dir.string() + "': " + ec.message());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return base::fail("read dir '" + dir.string() + "': " + ec.message());
      const std::string name = it->path().filename().string();
      // Hidden already; named so that no later change of the hidden rule lets
      // a write cut short into a hash map.
      if (base::is_temporary_sibling(name)) continue;
      if (!is_portable_name(name)) {
        kLog.warn("skipping file with a name that is not portable",
                  {{"dir", base::make_valid_utf8(dir.string())}, {"name", base::make_valid_utf8(name)}});
        continue;
      }
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (rel == layout::kNivraDir || is_hidden_path(rel)) continue;
      struct ::stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return base::fail(os_error("lstat '" + it->path().string() + "'", errno));
      }
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(it->path(), rel);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      const int64_t mtime = mtime_of(st);
      if (auto p = previous.find(rel); p != previous.end() && p->second.size == size && p->second.mtime_ns == mtime) {
        result[rel] = p->second.hash;
        fresh[rel] = p->second;
        continue;
      }
      to_hash.push_back(ToHash{rel, it->path(), size, mtime, {}});
    }
  }

  TRY(hash_all(to_hash));
  for (auto& item : to_hash) {
    if (item.mtime_ns != 0 && item.mtime_ns + kCacheMarginNs < start_ns) {
      fresh[item.relative] = TreeHashCache::Entry{item.size, item.mtime_ns, item.hash};
    }
    result[item.relative] = std::move(item.hash);
  }
  cache.put(root, std::move(fresh));
  return result;
}

size_t remove_temporary_leftovers(const fs::path& root, Reach reach) {
  size_t removed = 0;
  std::vector<std::pair<fs::path, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (base::is_temporary_sibling(name)) {
        if (!fs::is_directory(status) && ::unlink(it->path().c_str()) == 0) ++removed;
        continue;
      }
      if (reach == Reach::kFlat || !fs::is_directory(status)) continue;
      // The directories the hash walk enters, and no others: a hidden one is
      // never synchronised, and another session's copy may be mid-write.
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (rel == layout::kNivraDir || is_hidden_path(rel) || !is_portable_name(name)) continue;
      stack.emplace_back(it->path(), rel);
    }
  }
  return removed;
}

runtime::Task<base::Result<HashMap>> hash_tree(fs::path root, std::shared_ptr<TreeHashCache> cache, RootRule rule) {
  auto job = [root, cache, rule] { return hash_tree_blocking(root, *cache, rule); };
  co_return co_await runtime::on_blocking_pool(std::move(job));
}

}  // namespace project_fs
