#include "project_fs/rooted_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/beneath.h"
#include "base/file.h"
#include "base/write_file.h"
#include "project_fs/hash_map.h"
#include "project_fs/layout.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {
base::Error code_error(const std::string& what, std::error_code ec) { return os_error(what, ec.value()); }
}  // namespace

base::Result<BeneathFiles> BeneathFiles::open(const fs::path& root) {
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return base::fail(code_error("open root '" + root.string() + "'", beneath.error()));
  return BeneathFiles(root, std::move(*beneath));
}

base::Result<void> BeneathFiles::write(const fs::path& relative, std::string_view bytes, unsigned mode) {
  const fs::path& root = root_;
  const fs::path parent = relative.parent_path();
  const std::string name = relative.filename().string();
  if (name.empty()) return base::fail("no file name in '" + relative.string() + "'");
  if (!dir_.valid() || parent != dir_path_) {
    dir_ = base::UniqueFd();
    if (!parent.empty()) {
      if (auto ec = beneath_.create_directories(parent)) {
        return base::fail(code_error("create dir '" + (root / parent).string() + "'", ec));
      }
    }
    auto dir = beneath_.open_at(parent, O_RDONLY | O_DIRECTORY);
    if (!dir) return base::fail(code_error("open dir '" + (root / parent).string() + "'", dir.error()));
    dir_ = std::move(*dir);
    dir_path_ = parent;
  }
  auto wrote = base::write_file_at(dir_.get(), name, bytes, base::WriteAt{.mode = static_cast<mode_t>(mode)});
  if (!wrote) return base::fail(write_error(wrote.error(), root / parent, root / relative));
  return {};
}

base::Result<std::optional<std::string>> BeneathFiles::read(const fs::path& relative) const {
  auto fd = beneath_.open_at(relative, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory || fd.error() == std::errc::not_a_directory) {
      return std::optional<std::string>();
    }
    return base::fail(code_error("open '" + (root_ / relative).string() + "'", fd.error()));
  }
  auto bytes = base::read_all(fd->get());
  if (!bytes) return base::fail(code_error("read '" + (root_ / relative).string() + "'", bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

base::Result<void> write_beneath(const fs::path& root, const fs::path& relative, std::string_view bytes,
                                 unsigned mode) {
  TRY_ASSIGN(auto files, BeneathFiles::open(root));
  return files.write(relative, bytes, mode);
}

base::Result<std::optional<std::string>> read_beneath(const fs::path& root, const fs::path& relative) {
  TRY_ASSIGN(const auto files, BeneathFiles::open(root));
  return files.read(relative);
}

base::Result<void> remove_file_beneath(const fs::path& root, const fs::path& relative) {
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return base::fail(code_error("open root '" + root.string() + "'", beneath.error()));
  auto dir = beneath->open_at(relative.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory || dir.error() == std::errc::not_a_directory) return {};
    return base::fail(code_error("open dir of '" + (root / relative).string() + "'", dir.error()));
  }
  if (::unlinkat(dir->get(), relative.filename().c_str(), 0) != 0 && errno != ENOENT) {
    return base::fail(os_error("remove '" + (root / relative).string() + "'", errno));
  }
  return {};
}

void prune_empty_parents(const fs::path& root, const fs::path& relative) {
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return;
  for (fs::path dir = relative.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    auto parent = beneath->open_at(dir.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!parent) return;
    if (::unlinkat(parent->get(), dir.filename().c_str(), AT_REMOVEDIR) != 0) return;
  }
}

std::optional<fs::path> blocking_prefix(const fs::path& root, const fs::path& relative) {
  fs::path prefix;
  const fs::path parent = relative.parent_path();
  for (const auto& part : parent) {
    prefix /= part;
    struct ::stat st {};
    if (::lstat((root / prefix).c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return prefix;
  }
  return std::nullopt;
}

bool is_directory_beneath(const fs::path& root, const fs::path& relative) {
  struct ::stat st {};
  return ::lstat((root / relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<void> remove_tree_below(const fs::path& parent, const fs::path& target) {
  if (!base::is_strictly_below(parent, target)) {
    return base::fail("refusing to remove '" + target.string() + "': not below '" + parent.string() + "'");
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::fail("remove " + target.string() + ": " + ec.message());
  return {};
}

base::Result<size_t> count_visible_dir_entries(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename();
    if (name != ".git" && name != layout::kNivraDir && !base::is_temporary_sibling(name.string())) ++n;
  }
  if (ec) return base::fail("read dir '" + dir.string() + "': " + ec.message());
  return n;
}

}  // namespace project_fs
