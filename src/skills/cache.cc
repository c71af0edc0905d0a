#include "skills/cache.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/beneath.h"
#include "base/file.h"
#include "base/utf8.h"
#include "runtime/blocking.h"
#include "runtime/mutex.h"
#include "skills/refs.h"
#include "skills/skill.h"
#include "skills/skill_zip.h"

namespace skills::cache {
namespace {

namespace fs = std::filesystem;

// The per-skill download locks: created on first use, never removed. Found
// under a plain mutex (held for the lookup only); the per-skill lock is
// awaited after it is released.
struct MaterializeLocks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> locks;
};
std::shared_ptr<runtime::AsyncMutex> skill_lock(std::string_view skill_path) {
  static MaterializeLocks* all = new MaterializeLocks;  // never destroyed
  std::lock_guard lock(all->mu);
  auto it = all->locks.find(skill_path);
  if (it == all->locks.end()) {
    it = all->locks.emplace(std::string(skill_path), std::make_shared<runtime::AsyncMutex>()).first;
  }
  return it->second;
}

struct Slug {
  std::string category;
  std::string name;
};
Slug split_slug(std::string_view skill_path) {
  const size_t slash = skill_path.find('/');
  return {std::string(skill_path.substr(0, slash)), std::string(skill_path.substr(slash + 1))};
}

// What `relative` is beneath the root, without following a link in its
// last component; ENOENT when nothing is there.
base::FdResult<struct stat> lstat_beneath(const base::BeneathRoot& root, const fs::path& relative) {
  auto fd = root.open_at(relative, O_PATH | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return st;
}

// A slug may name root/category/name only when the category is a plain
// directory (or absent) that is not itself a skill.
base::Result<void> check_category(const base::BeneathRoot& root, const Slug& slug, std::string_view skill_path) {
  auto category = lstat_beneath(root, slug.category);
  if (!category) {
    if (category.error() == std::errc::no_such_file_or_directory) return {};
    return base::fail(
        base::Error(category.error().message()).context("check catalog category for " + std::string(skill_path)));
  }
  if (!S_ISDIR(category->st_mode)) {
    return base::fail("catalog skill `" + std::string(skill_path) + "`: `" + slug.category + "` is not a directory");
  }
  if (lstat_beneath(root, fs::path(slug.category) / "SKILL.md")) {
    return base::fail("catalog skill `" + std::string(skill_path) + "` would land inside skill `" + slug.category +
                      "`, which the catalog cache does not manage");
  }
  return {};
}

// The cache may replace what stands at the skill's place only when it made
// it (the sidecar says so); nothing there is fine too.
base::Result<void> check_replaceable(const base::BeneathRoot& root, const Slug& slug, std::string_view skill_path) {
  const fs::path place = fs::path(slug.category) / slug.name;
  auto existing = lstat_beneath(root, place);
  if (!existing) {
    if (existing.error() == std::errc::no_such_file_or_directory) return {};
    return base::fail(
        base::Error(existing.error().message()).context("check skill dir for " + std::string(skill_path)));
  }
  if (!S_ISDIR(existing->st_mode) || !lstat_beneath(root, place / std::string(kVersionSidecar))) {
    return base::fail("`" + std::string(skill_path) +
                      "` holds a skill directory the catalog cache does not manage; leaving it as it is");
  }
  return {};
}

base::Result<base::BeneathRoot> open_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::fail(base::Error(ec.message()).context("create skill cache root"));
  auto opened = base::BeneathRoot::open(root);
  if (!opened) return base::fail(base::Error(opened.error().message()).context("open skill cache root"));
  return std::move(*opened);
}

// Removes a directory the cache made, below the category it belongs to.
void remove_own(const fs::path& category, const fs::path& dir) {
  if (!base::is_strictly_below(category, dir)) return;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

template <class F>
runtime::Task<base::Result<void>> install_on_pool(F install) {
  try {
    auto job = runtime::on_blocking_pool(std::move(install));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return base::fail(base::Error(e.what()).context("extract skill zip task"));
  }
}

}  // namespace

std::optional<std::string> skill_body_from_file(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto split = split_frontmatter(*text);
  if (!split) return std::nullopt;
  const std::string_view body = base::trim(split->body);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

std::string read_cached_version(const fs::path& directory) {
  auto text = base::read_file(directory / std::string(kVersionSidecar));
  if (!text) return "";
  return std::string(base::trim(*text));
}

base::Result<void> write_cached_version(const fs::path& directory, std::string_view version) {
  return base::context(base::atomic_write(directory / std::string(kVersionSidecar), version),
                       "write " + std::string(kVersionSidecar) + " sidecar");
}

base::Result<void> check_catalog_place(const fs::path& root_path, std::string_view skill_path) {
  auto root = base::BeneathRoot::open(root_path);
  if (!root) return {};  // no cache root: nothing there to be inside of
  return check_category(*root, split_slug(skill_path), skill_path);
}

bool cache_fresh(const fs::path& directory, std::string_view version) {
  std::error_code ec;
  const fs::path skill_md = directory / "SKILL.md";
  if (!fs::is_regular_file(skill_md, ec) || !skill_body_from_file(skill_md)) return false;
  return version.empty() || read_cached_version(directory) == version;
}

base::Result<void> install_downloaded(const fs::path& root_path, std::string_view skill_path, std::string_view zip,
                                      std::string_view version) {
  TRY_ASSIGN(base::BeneathRoot root, open_root(root_path));
  const Slug slug = split_slug(skill_path);
  TRY(check_category(root, slug, skill_path));
  TRY(check_replaceable(root, slug, skill_path));
  if (std::error_code ec = root.create_directories(slug.category)) {
    return base::fail(base::Error(ec.message()).context("create skill dir for " + std::string(skill_path)));
  }
  auto category_fd = root.open_at(slug.category, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!category_fd) {
    return base::fail(
        base::Error(category_fd.error().message()).context("create skill dir for " + std::string(skill_path)));
  }
  // Named paths below go through the category's real place, which no link leads to.
  const fs::path category = root.real_path() / slug.category;
  const std::string temporary = base::temporary_sibling_name(slug.name);
  // Others must not be able to swap a skill's files under a permissive
  // file-creation mask.
  struct stat category_st {};
  if (::fstat(category_fd->get(), &category_st) == 0 && (category_st.st_mode & 0022) != 0) {
    (void)::fchmod(category_fd->get(), category_st.st_mode & 0755);
  }
  if (::mkdirat(category_fd->get(), temporary.c_str(), 0755) != 0 ||
      ::fchmodat(category_fd->get(), temporary.c_str(), 0755, 0) != 0) {
    return base::fail(base::Error(std::strerror(errno)).context("create skill dir for " + std::string(skill_path)));
  }
  const fs::path staged = category / temporary;
  auto filled = [&]() -> base::Result<void> {
    TRY(extract_skill_zip(zip, staged));
    TRY(write_cached_version(staged, version));
    if (!cache_fresh(staged, "")) {
      return base::fail("downloaded skill " + std::string(skill_path) + " did not contain a valid SKILL.md");
    }
    return {};
  }();
  if (!filled) {
    remove_own(category, staged);
    return filled;
  }
  // Swapped in one step when an older copy is there, so no reader sees the
  // skill missing; the older copy then sits at the temporary name.
  const bool had_copy = lstat_beneath(root, fs::path(slug.category) / slug.name).has_value();
  const unsigned int flags = had_copy ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(category_fd->get(), temporary.c_str(), category_fd->get(), slug.name.c_str(), flags) != 0) {
    const int err = errno;
    remove_own(category, staged);
    return base::fail(base::Error(std::strerror(err)).context("swap in skill dir for " + std::string(skill_path)));
  }
  if (had_copy) remove_own(category, staged);
  return {};
}

runtime::Task<base::Result<void>> ensure_skill(std::string skill_path, fs::path root, std::string version,
                                               manager::client::WorkspaceManagerClient client) {
  if (!refs::is_valid_skill_path(skill_path)) co_return base::fail("invalid skill path `" + skill_path + "`");
  const Slug slug = split_slug(skill_path);
  const fs::path dir = root / skill_path;
  CO_TRY_ASSIGN(base::BeneathRoot opened, open_root(root));
  CO_TRY(check_category(opened, slug, skill_path));
  const base::Result<void> fresh;  // named: g++ 12 mishandles braced temporaries in coroutines
  if (cache_fresh(dir, version)) co_return fresh;

  std::shared_ptr<runtime::AsyncMutex> lock = skill_lock(skill_path);
  runtime::AsyncMutex::Guard guard = co_await lock->lock();
  if (cache_fresh(dir, version)) co_return fresh;
  CO_TRY(check_replaceable(opened, slug, skill_path));

  auto response = co_await client.download_skill(skill_path);
  if (!response) co_return base::fail(std::move(response.error()).context("download skill " + skill_path));
  if (response->zip().empty()) co_return base::fail("downloaded skill zip for " + skill_path + " is empty");
  std::string sidecar = response->version().empty() ? version : response->version();
  auto install = [root, skill_path, zip = std::move(*response->mutable_zip()), sidecar = std::move(sidecar)] {
    return install_downloaded(root, skill_path, zip, sidecar);
  };
  co_return co_await install_on_pool(std::move(install));
}

}  // namespace skills::cache
