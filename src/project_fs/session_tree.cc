#include "project_fs/session_tree.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/beneath.h"
#include "base/file.h"
#include "base/tree_walk.h"
#include "base/utf8.h"
#include "project_fs/layout.h"
#include "project_fs/rooted_files.h"
#include "project_fs/scoping.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::sync"};

unsigned mode_of(const fs::path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0644u;
}

// Threads that list and copy besides the caller's: a copy is system calls on
// one file system, and with a descriptor table each a 100,000-file copy
// still gains up to fourteen threads in all.
constexpr size_t kCopyThreads = 13;

// What the copy takes: not the top-level .nivra (a .nivra deeper down is an
// ordinary directory), no temporary siblings (writes into main cut short),
// no names that are not portable (skipped with a warning), and only
// directories and regular files (links are never followed).
class CopyRules final : public base::TreeRules {
 public:
  explicit CopyRules(const fs::path& from) : from_(from) {}
  bool keep(const base::DirScope*, std::string_view relative, const base::ListedName& entry) const override {
    if (entry.type != base::EntryType::File && entry.type != base::EntryType::Dir) return false;
    const std::string_view name = entry.name;
    if (relative == layout::kNivraDir) return false;
    if (base::is_temporary_sibling(name)) return false;
    if (!is_portable_name(name)) {
      const size_t dir_size = relative.size() > name.size() ? relative.size() - name.size() - 1 : 0;
      const fs::path dir = dir_size == 0 ? from_ : from_ / relative.substr(0, dir_size);
      kLog.warn("skipping file with a name that is not portable",
                {{"dir", base::make_valid_utf8(dir.string())}, {"name", base::make_valid_utf8(name)}});
      return false;
    }
    return true;
  }

 private:
  const fs::path& from_;
};

// Copies what the walk of main meets into the copy's directory: each
// directory is made as it is entered, so before anything below it, and each
// file is copied from the directory the walk holds open. Every descriptor
// stays on the thread that opened it (the walk's threads keep tables of
// their own), so each thread opens the target on its own.
//
// The same walk makes the session's baseline: each visible file copied, with
// the hash of the bytes copied, so that the baseline lists exactly what the
// session got. A file main's last walk knows unchanged (size and mtime, old
// enough) keeps its hash and is copied in the kernel; any other is hashed
// as it is copied.
class CopyVisitor final : public base::TreeVisitor {
 public:
  CopyVisitor(const fs::path& from, const fs::path& to, const TreeFiles* previous, int64_t start_ns)
      : from_(from), to_(to), previous_(previous), start_ns_(start_ns), slots_(kCopyThreads + 1) {}

  bool entered(size_t worker, int, std::string_view relative) override {
    if (relative.empty()) return true;  // the copy's own directory, made already
    Slot& slot = slots_[worker];
    if (!target_root(slot)) return false;
    const std::string dir(relative);
    if (::mkdirat(slot.root.get(), dir.c_str(), 0777) != 0) {
      return fail(base::Error("create dir '" + (to_ / dir).string() + "': " + message(errno)));
    }
    return true;
  }

  bool visit(size_t worker, int dir_fd, std::string_view dir_relative, const base::ListedName& entry,
             const base::TreeKey&) override {
    if (entry.type != base::EntryType::File) return true;
    Slot& slot = slots_[worker];
    if (!slot.dir.valid() || slot.dir_relative != dir_relative) {
      if (!target_root(slot)) return false;
      slot.dir_relative.assign(dir_relative);
      const char* dir = slot.dir_relative.empty() ? "." : slot.dir_relative.c_str();
      slot.dir = base::UniqueFd(::openat(slot.root.get(), dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!slot.dir.valid()) return fail(copy_error(dir_relative, entry.name, errno));
    }
    if (const int err = copy_file_at(slot, dir_fd, dir_relative, entry.name)) {
      return fail(copy_error(dir_relative, entry.name, err));
    }
    return true;
  }

  bool failed(std::string_view relative, std::error_code error) override {
    // A directory that is gone, or is no longer one, since it was listed (a
    // link swapped in among them: links are not copied, and the walk opens
    // nothing through one) is passed over, as the tree hash passes it over.
    // The session then lacks it, and so does its baseline.
    if (error.value() == ELOOP || error.value() == ENOENT || error.value() == ENOTDIR) return true;
    const fs::path dir = relative.empty() ? from_ : from_ / relative;
    return fail(base::Error("read dir '" + dir.string() + "': " + message(error.value())));
  }

  // Each thread's descriptors are closed on that thread: on another they
  // would name another file. Its files are put in path order there too.
  void leaving(size_t worker, size_t) override {
    Slot& slot = slots_[worker];
    slot.dir = base::UniqueFd();
    slot.root = base::UniqueFd();
    const char* paths = slot.paths.data();
    std::sort(slot.copied.begin(), slot.copied.end(),
              [paths](const Copied& a, const Copied& b) { return a.path_in(paths) < b.path_in(paths); });
  }

  std::optional<base::Error> take_error() { return std::move(error_); }

  // The files copied, in path order: every thread's sorted list merged.
  std::shared_ptr<const TreeFiles> take_files() {
    struct Head {
      const Copied* next;
      const Copied* end;
      const char* paths;
      std::string_view path() const { return next->path_in(paths); }
    };
    std::vector<Head> heads;
    size_t count = 0, bytes = 0;
    for (const Slot& slot : slots_) {
      count += slot.copied.size();
      bytes += slot.paths.size();
      if (!slot.copied.empty()) {
        heads.push_back(Head{slot.copied.data(), slot.copied.data() + slot.copied.size(), slot.paths.data()});
      }
    }
    auto files = std::make_shared<TreeFiles>();
    files->reserve(count, bytes);
    auto later = [](const Head& a, const Head& b) { return b.path() < a.path(); };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      Head& h = heads.back();
      files->push_back(h.path(), h.next->file);
      if (++h.next == h.end) {
        heads.pop_back();
      } else {
        std::push_heap(heads.begin(), heads.end(), later);
      }
    }
    return files;
  }

 private:
  // A file copied into the baseline: its path lies in its thread's buffer.
  struct Copied {
    size_t path_at;
    size_t path_size;
    TreeFiles::File file;
    std::string_view path_in(const char* paths) const { return std::string_view(paths + path_at, path_size); }
  };

  struct Slot {
    base::UniqueFd root;  // the copy's directory, opened on this thread
    base::UniqueFd dir;   // the target of the files being copied
    std::string dir_relative;
    std::vector<char> buffer;  // for files hashed as they are copied
    FileDigest digest;
    std::string paths;  // the paths of `copied`, back to back
    std::vector<Copied> copied;
  };

  static std::string message(int err) { return std::error_code(err, std::generic_category()).message(); }

  base::Error copy_error(std::string_view dir_relative, std::string_view name, int err) const {
    const fs::path source = dir_relative.empty() ? from_ / name : from_ / dir_relative / name;
    return base::Error("copy '" + source.string() + "': " + message(err));
  }

  bool target_root(Slot& slot) {
    if (slot.root.valid()) return true;
    slot.root = base::UniqueFd(::open(to_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (slot.root.valid()) return true;
    return fail(base::Error("open dir '" + to_.string() + "': " + message(errno)));
  }

  static int send_all(int in, int out) {
    for (;;) {
      const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
    }
  }

  // Copies `in` to `out` through the thread's buffer, hashing what it reads.
  static int copy_hashing(Slot& slot, int in, int out, uint64_t& size) {
    if (slot.buffer.empty()) slot.buffer.resize(kHashReadBytes);
    slot.digest.begin();
    size = 0;
    for (;;) {
      const ssize_t n = ::read(in, slot.buffer.data(), slot.buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      slot.digest.update(slot.buffer.data(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, slot.buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
      }
    }
  }

  // Copies the regular file `name` of one open directory into the slot's
  // target, with its permission bits, and notes it for the baseline when the
  // tree hash would list it. A file that is gone, or has turned into a link
  // or anything else but a regular file since it was listed, is passed over;
  // nothing is opened through a link, nor waited on (a FIFO swapped in).
  // Returns 0 or an errno value.
  int copy_file_at(Slot& slot, int from_dir, std::string_view dir_relative, std::string_view name) {
    base::UniqueFd in(::openat(from_dir, name.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return errno == ELOOP || errno == ENOENT ? 0 : errno;
    struct ::stat st {};
    if (::fstat(in.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    base::UniqueFd out(
        ::openat(slot.dir.get(), name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IWUSR));
    if (!out.valid()) return errno;
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno;

    const size_t at = slot.paths.size();
    slot.paths.append(dir_relative);
    if (!dir_relative.empty()) slot.paths += '/';
    slot.paths.append(name);
    const std::string_view rel(slot.paths.data() + at, slot.paths.size() - at);
    if (is_hidden_path(rel)) {
      // Copied, but never part of a hash map.
      slot.paths.resize(at);
      if (const int err = send_all(in.get(), out.get())) return err;
      return ::close(out.release()) != 0 ? errno : 0;
    }
    const int64_t mtime = mtime_of(st);
    const TreeFiles::File* known = previous_ != nullptr ? previous_->find(rel) : nullptr;
    TreeFiles::File file;
    if (known != nullptr && known->cacheable && known->size == static_cast<uint64_t>(st.st_size) &&
        known->mtime_ns == mtime) {
      if (const int err = send_all(in.get(), out.get())) return err;
      file = *known;
    } else {
      uint64_t size = 0;
      if (const int err = copy_hashing(slot, in.get(), out.get(), size)) return err;
      file = TreeFiles::File{size, mtime, slot.digest.finish(), cacheable_mtime(mtime, start_ns_)};
    }
    if (::close(out.release()) != 0) return errno;
    slot.copied.push_back(Copied{at, slot.paths.size() - at, file});
    return 0;
  }

  bool fail(base::Error e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    return false;
  }

  const fs::path& from_;
  const fs::path& to_;
  const TreeFiles* previous_;
  const int64_t start_ns_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::optional<base::Error> error_;
};
}  // namespace

base::Result<std::shared_ptr<const TreeFiles>> copy_tree_excluding_sessions(const fs::path& from, const fs::path& to,
                                                                            TreeHashCache& cache) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const fs::path parent = to.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return base::fail("create dir '" + parent.string() + "': " + ec.message());
  if (fs::exists(fs::symlink_status(to, ec))) return base::fail("session copy '" + to.string() + "' exists already");
  const fs::path tmp = parent / ("." + to.filename().string() + ".nivra-copy");
  if (auto cleared = remove_tree_below(parent, tmp); !cleared) return base::fail(std::move(cleared.error()));
  fs::create_directory(tmp, ec);
  if (ec) return base::fail("create dir '" + tmp.string() + "': " + ec.message());

  const int start = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start < 0)
    return base::fail("read dir '" + from.string() + "': " + std::error_code(errno, std::generic_category()).message());
  // Listed and copied on several threads: a copy of 100,000 files is mostly
  // waiting on the file system. Each directory is opened beneath main, never
  // through a link, so a directory swapped for one leads nowhere.
  TreeHashCache::RootEntry previous = cache.take(from);
  CopyRules rules(from);
  std::shared_ptr<const TreeFiles> files;
  {
    CopyVisitor visitor(from, tmp, previous.get(), start_ns);
    base::TreeWalkOptions options{std::nullopt, kCopyThreads};
    options.private_descriptors = true;
    base::visit_tree(base::UniqueFd(start), rules, visitor, options);
    // On an error main's entry stays out: its next walk reads every file.
    if (auto error = visitor.take_error()) return base::fail(std::move(*error));
    files = visitor.take_files();
  }
  previous.reset();
  fs::rename(tmp, to, ec);
  if (ec) return base::fail("rename '" + tmp.string() + "' to '" + to.string() + "': " + ec.message());
  // What the copy read of main is a walk of main: the next one reads only
  // what changed since.
  cache.put(from, files);
  return files;
}

base::Result<HashMapText> refresh_session_tree(const fs::path& main_dir, const fs::path& session_dir,
                                               const std::optional<HashMap>& base, TreeHashCache& cache) {
  // One walk after the other: each already lists and hashes on every core.
  TRY_ASSIGN(auto session_files, tree_files_blocking(session_dir, cache, RootRule::kMustBeDirectory));
  TRY_ASSIGN(auto main_files, tree_files_blocking(main_dir, cache, RootRule::kMustBeDirectory));
  const TreeFiles& S = *session_files;
  const TreeFiles& M = *main_files;
  const HashMap no_base;
  const HashMap& B = base ? *base : no_base;

  // Both loops go through their paths in ascending order, so every lookup
  // is a step along the other map.
  auto changed = [&base](const TreeFiles::File* s, const std::string* b) {
    if (!base) return false;
    if ((s == nullptr) != (b == nullptr)) return true;
    return s != nullptr && !is_hex_of(s->hash, *b);
  };
  // What the session keeps of paths main no longer has, in path order: let
  // into the new base map among main's paths as they come.
  std::vector<std::pair<std::string, std::string>> kept;
  size_t next_kept = 0;
  HashMapText next;
  auto add = [&](std::string_view path, std::string_view hash) {
    for (; next_kept < kept.size() && kept[next_kept].first < path; ++next_kept) {
      next.add(kept[next_kept].first, kept[next_kept].second);
    }
    next.add(path, hash);
  };

  // Removals first, so that a path main turned from a directory into a file
  // (or back) is free by the time the copy needs it.
  {
    TreeFiles::Lookup in_main(M);
    SortedLookup in_base(B);
    for (size_t i = 0; i < S.size(); ++i) {
      const std::string p(S.path(i));
      if (in_main.find(p) != nullptr) continue;
      const std::string* b = in_base.find(p);
      if (!changed(&S.file(i), b)) {
        telemetry::log_dropped(kLog, telemetry::Level::warn, "removing a session file main no longer has failed",
                               remove_file_beneath(session_dir, p));
        prune_empty_parents(session_dir, p);
      } else if (b != nullptr) {
        kept.emplace_back(p, *b);
      }
    }
  }
  TreeFiles::Lookup in_session(S);
  SortedLookup in_base(B);
  for (size_t i = 0; i < M.size(); ++i) {
    const std::string_view path = M.path(i);
    const Sha256Digest& hash = M.file(i).hash;
    const TreeFiles::File* s = in_session.find(path);
    const std::string* b = in_base.find(path);
    if (changed(s, b)) {
      if (b != nullptr) add(path, *b);
      continue;
    }
    if (s != nullptr && s->hash == hash) {
      add(path, to_hex(hash));
      continue;
    }
    const std::string p(path);
    const fs::path dest = session_dir / p;
    if (auto within = scoping::ensure_within_root(session_dir, dest); !within) {
      kLog.warn("not refreshing session path", {{"path", p}, {"error", within.error().to_string()}});
      continue;
    }
    TRY_ASSIGN(auto bytes, read_beneath(main_dir, p), "copy main→session '" + p + "'");
    if (!bytes.has_value()) continue;  // gone from main since the walk
    if (auto wrote = write_beneath(session_dir, p, *bytes, mode_of(main_dir / p)); !wrote) {
      if (is_directory_beneath(session_dir, p) || blocking_prefix(session_dir, p)) {
        // The session keeps a directory of its own there (or a file where main
        // has a directory): its work stays, this path is not refreshed.
        kLog.warn("not refreshing session path", {{"path", p}, {"error", wrote.error().to_string()}});
        continue;
      }
      return base::fail(std::move(wrote.error()).context("copy main→session '" + p + "'"));
    }
    add(p, to_hex(hash));
  }
  for (; next_kept < kept.size(); ++next_kept) next.add(kept[next_kept].first, kept[next_kept].second);
  return next;
}

}  // namespace project_fs
