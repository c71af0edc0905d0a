#include "project_fs/session_tree.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/file.h"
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

  std::vector<std::pair<fs::path, fs::path>> stack{{from, fs::path()}};
  while (!stack.empty()) {
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) return base::fail("read dir '" + dir.string() + "': " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return base::fail("read dir '" + dir.string() + "': " + ec.message());
      const std::string name = it->path().filename().string();
      if (rel.empty() && name == layout::kNivraDir) continue;
      if (base::is_temporary_sibling(name)) continue;  // a write into main cut short
      if (!is_portable_name(name)) {
        kLog.warn("skipping file with a name that is not portable",
                  {{"dir", base::make_valid_utf8(dir.string())}, {"name", base::make_valid_utf8(name)}});
        continue;
      }
      const fs::path child_rel = rel / name;
      const auto status = it->symlink_status(ec);
      if (ec) return base::fail("stat '" + it->path().string() + "': " + ec.message());
      if (fs::is_directory(status)) {
        fs::create_directories(tmp / child_rel, ec);
        if (ec) return base::fail("create dir '" + (tmp / child_rel).string() + "': " + ec.message());
        stack.emplace_back(it->path(), child_rel);
      } else if (fs::is_regular_file(status)) {
        fs::copy_file(it->path(), tmp / child_rel, fs::copy_options::overwrite_existing, ec);
        if (ec) return base::fail("copy '" + it->path().string() + "': " + ec.message());
      }
    }
  }
  fs::rename(tmp, to, ec);
  if (ec) return base::fail("rename '" + tmp.string() + "' to '" + to.string() + "': " + ec.message());
  return {};
}

base::Result<HashMap> refresh_session_tree(const fs::path& main_dir, const fs::path& session_dir,
                                           const std::optional<HashMap>& base, TreeHashCache& cache) {
  TRY_ASSIGN(auto session, hash_tree_blocking(session_dir, cache, RootRule::kMustBeDirectory));
  TRY_ASSIGN(auto main, hash_tree_blocking(main_dir, cache, RootRule::kMustBeDirectory));
  const HashMap& S = session;
  const HashMap& M = main;

  auto changed = [&](const std::string& p) {
    if (!base) return false;
    auto s = S.find(p);
    auto b = base->find(p);
    if ((s == S.end()) != (b == base->end())) return true;
    return s != S.end() && s->second != b->second;
  };
  HashMap next;

  // Removals first, so that a path main turned from a directory into a file
  // (or back) is free by the time the copy needs it.
  for (const auto& [p, hash] : S) {
    if (M.contains(p)) continue;
    if (!changed(p)) {
      telemetry::log_dropped(kLog, telemetry::Level::warn, "removing a session file main no longer has failed",
                             remove_file_beneath(session_dir, p));
      prune_empty_parents(session_dir, p);
    } else if (auto b = base->find(p); b != base->end()) {
      next[p] = b->second;
    }
  }
  for (const auto& [p, hash] : M) {
    if (changed(p)) {
      if (auto b = base->find(p); b != base->end()) next[p] = b->second;
      continue;
    }
    if (auto s = S.find(p); s != S.end() && s->second == hash) {
      next[p] = hash;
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
    next[p] = hash;
  }
  return next;
}

}  // namespace project_fs
