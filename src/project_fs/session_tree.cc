#include "project_fs/session_tree.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/beneath.h"
#include "base/file.h"
#include "base/utf8.h"
#include "project_fs/layout.h"
#include "project_fs/rooted_files.h"
#include "project_fs/scoping.h"
#include "project_fs/tree_walk.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
const telemetry::Logger kLog{"project_fs::sync"};

unsigned mode_of(const fs::path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0644u;
}
// Copies the regular file `name` of one open directory into another, with
// its permission bits, as std::filesystem::copy_file does but without
// resolving either path from the top again. Returns 0 or an errno value.
int copy_file_at(int from_dir, int to_dir, const char* name, mode_t mode) {
  base::UniqueFd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return errno;
  base::UniqueFd out(::openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IWUSR));
  if (!out.valid()) return errno;
  if (::fchmod(out.get(), mode & 07777) != 0) return errno;
  for (;;) {
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
  }
  if (::close(out.release()) != 0) return errno;
  return 0;
}

base::Error copy_error(const fs::path& source, int err) {
  return base::Error("copy '" + source.string() + "': " + std::error_code(err, std::generic_category()).message());
}
}  // namespace

base::Result<void> copy_tree_excluding_sessions(const fs::path& from, const fs::path& to) {
  const fs::path parent = to.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return base::fail("create dir '" + parent.string() + "': " + ec.message());
  if (fs::exists(fs::symlink_status(to, ec))) return base::fail("session copy '" + to.string() + "' exists already");
  const fs::path tmp = parent / ("." + to.filename().string() + ".nivra-copy");
  if (auto cleared = remove_tree_below(parent, tmp); !cleared) return cleared;
  fs::create_directory(tmp, ec);
  if (ec) return base::fail("create dir '" + tmp.string() + "': " + ec.message());

  // Listed and copied on several threads: a copy of 100,000 files is mostly
  // waiting on the file system. A directory is made before it is queued, so
  // its files always have somewhere to go.
  auto visit = [&tmp](const WalkDir& at, std::vector<WalkDir>& subdirs, size_t) -> base::Result<void> {
    TRY_ASSIGN(auto reader, DirReader::open(at.dir, DirReader::Missing::kFails));
    const fs::path rel(at.prefix);
    const fs::path target = tmp / rel;
    base::UniqueFd target_dir;  // opened at the first file to copy
    for (;;) {
      TRY_ASSIGN(const struct dirent* e, reader.next(at.dir));
      if (e == nullptr) return {};
      const std::string name = e->d_name;
      if (at.prefix.empty() && name == layout::kNivraDir) continue;
      if (base::is_temporary_sibling(name)) continue;  // a write into main cut short
      if (!is_portable_name(name)) {
        kLog.warn("skipping file with a name that is not portable",
                  {{"dir", base::make_valid_utf8(at.dir.string())}, {"name", base::make_valid_utf8(name)}});
        continue;
      }
      const fs::path child_rel = rel / name;
      const fs::path source = at.dir / name;
      struct ::stat st {};
      if (::fstatat(reader.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::fail("stat '" + source.string() + "': " + std::error_code(errno, std::generic_category()).message());
      }
      std::error_code failed;
      if (S_ISDIR(st.st_mode)) {
        fs::create_directories(tmp / child_rel, failed);
        if (failed) return base::fail("create dir '" + (tmp / child_rel).string() + "': " + failed.message());
        subdirs.push_back(WalkDir{source, child_rel.string()});
      } else if (S_ISREG(st.st_mode)) {
        if (!target_dir.valid()) {
          target_dir = base::UniqueFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (!target_dir.valid()) return base::fail(copy_error(source, errno));
        }
        if (const int err = copy_file_at(reader.fd(), target_dir.get(), e->d_name, st.st_mode)) {
          return base::fail(copy_error(source, err));
        }
      }
    }
  };
  TRY(walk_tree(WalkDir{from, ""}, visit, kMaxWalkThreads));
  fs::rename(tmp, to, ec);
  if (ec) return base::fail("rename '" + tmp.string() + "' to '" + to.string() + "': " + ec.message());
  return {};
}

base::Result<HashMap> refresh_session_tree(const fs::path& main_dir, const fs::path& session_dir,
                                           const std::optional<HashMap>& base, TreeHashCache& cache) {
  // The two walks at once: each is mostly waiting on the file system.
  std::optional<base::Result<HashMap>> main_walk;
  std::optional<base::Result<HashMap>> session_walk;
  {
    std::jthread other([&] { main_walk.emplace(hash_tree_blocking(main_dir, cache, RootRule::kMustBeDirectory)); });
    session_walk.emplace(hash_tree_blocking(session_dir, cache, RootRule::kMustBeDirectory));
  }
  // Checked in place: the maps stay where the walks put them (moving them
  // out of the optional results also trips GCC 12's -O3 uninitialised check).
  if (!*session_walk) return base::fail(std::move(session_walk->error()));
  if (!*main_walk) return base::fail(std::move(main_walk->error()));
  const HashMap& S = **session_walk;
  const HashMap& M = **main_walk;
  const HashMap no_base;
  const HashMap& B = base ? *base : no_base;

  // Both loops go through their paths in ascending order, so every lookup
  // is a step along the other map.
  auto changed = [&base](const std::string* s, const std::string* b) {
    if (!base) return false;
    if ((s == nullptr) != (b == nullptr)) return true;
    return s != nullptr && *s != *b;
  };
  HashMap next;

  // Removals first, so that a path main turned from a directory into a file
  // (or back) is free by the time the copy needs it.
  {
    SortedLookup in_main(M);
    SortedLookup in_base(B);
    for (const auto& [p, hash] : S) {
      if (in_main.find(p) != nullptr) continue;
      const std::string* b = in_base.find(p);
      if (!changed(&hash, b)) {
        telemetry::log_dropped(kLog, telemetry::Level::warn, "removing a session file main no longer has failed",
                               remove_file_beneath(session_dir, p));
        prune_empty_parents(session_dir, p);
      } else if (b != nullptr) {
        next[p] = *b;
      }
    }
  }
  SortedLookup in_session(S);
  SortedLookup in_base(B);
  for (const auto& [p, hash] : M) {
    const std::string* s = in_session.find(p);
    const std::string* b = in_base.find(p);
    if (changed(s, b)) {
      if (b != nullptr) next[p] = *b;
      continue;
    }
    // Paths of main come in ascending order, after any the loop above kept.
    if (s != nullptr && *s == hash) {
      next.emplace_hint(next.end(), p, hash);
      continue;
    }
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
    next.emplace_hint(next.end(), p, hash);
  }
  return next;
}

}  // namespace project_fs
