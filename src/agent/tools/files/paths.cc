#include "agent/tools/files/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"
#include "project_fs/scoping.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitFiles = ".git";

class GitFilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent.tools.git_files"; }
  std::string message(int) const override { return "the path lies in git's files"; }
};

// Why a file the model named is no regular file: its kind, as the refusal
// names it.
class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent.tools.not_regular"; }
  std::string message(int kind) const override { return std::string(not_regular_kind(kind)); }
  static std::string_view not_regular_kind(int kind) {
    switch (kind) {
      case S_IFIFO: return "a named pipe (FIFO)";
      case S_IFSOCK: return "a socket";
      case S_IFCHR: return "a character device";
      case S_IFBLK: return "a block device";
      default: return "not a regular file";
    }
  }
};

const NotRegularCategory& not_regular_category() {
  static const NotRegularCategory category;
  return category;
}

ToolError git_files_refusal(std::string_view shown) {
  return ToolError::msg("Path '" + std::string(shown) +
                        "' is in git's own files (.git), which the file tools do not read or change. Use git "
                        "commands through bash instead.");
}

// Whether the place `scoped` names now, links inside the root followed, is in
// git's files. Only a first answer, for a clear refusal: the opens check the
// descriptor they got, which no later swap of a link can change.
bool resolves_into_git_files(const fs::path& root, const fs::path& scoped) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(scoped, ec);
  if (ec) return false;
  auto below = base::BeneathRoot::relative_below(real_root, real);
  return below && names_git_files(*below);
}

}  // namespace

std::expected<std::filesystem::path, ToolError> scoped_tool_path(std::string_view root, std::string_view path) {
  // The kernel would end the name at the NUL: "a\0b" would name "a".
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        ToolError::msg("The path contains a NUL byte, which no file name can hold. Pass the path without it."));
  }
  const std::filesystem::path root_path{std::string(root)};
  auto scoped = project_fs::scoping::normalize_scoped_path(root_path, path);
  if (!scoped) return std::unexpected(ToolError::msg(scoped.error().outermost()));
  const auto relative = base::BeneathRoot::relative_below(root_path, *scoped);
  if (relative && names_git_files(*relative)) {
    return std::unexpected(git_files_refusal(project_fs::scoping::to_scoped_display(root_path, *scoped)));
  }
  auto within = project_fs::scoping::ensure_within_root(root_path, *scoped);
  if (!within) return std::unexpected(ToolError::msg(within.error().outermost()));
  if (resolves_into_git_files(root_path, *scoped)) {
    return std::unexpected(git_files_refusal(project_fs::scoping::to_scoped_display(root_path, *scoped)));
  }
  return std::move(*scoped);
}

std::string file_too_large_error(uint64_t size, uint64_t maximum) {
  return "File too large (" + std::to_string(size) + " bytes). Maximum allowed file size is " +
         std::to_string(maximum) + " bytes.";
}

std::expected<ToolPath, ToolError> resolve_tool_path(std::string_view root, std::string_view path) {
  TRY_ASSIGN(auto absolute, scoped_tool_path(root, path));
  const std::filesystem::path root_path{std::string(root)};
  ToolPath out;
  out.relative = base::BeneathRoot::relative_below(root_path, absolute).value_or(std::filesystem::path());
  out.shown = project_fs::scoping::to_scoped_display(root_path, absolute);
  out.absolute = std::move(absolute);
  return out;
}

std::expected<base::BeneathRoot, ToolError> open_tool_root(std::string_view root) {
  auto opened = base::BeneathRoot::open(std::filesystem::path(std::string(root)));
  if (!opened) return std::unexpected(ToolError::io(opened.error()));
  return std::move(*opened);
}

base::FdResult<OpenedToolFile> open_tool_file(const std::string& root, const std::filesystem::path& relative) {
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return std::unexpected(beneath.error());
  // Looked at before it is opened: opening a FIFO for reading waits for a
  // writer that may never come (and would hold the tool gate meanwhile), and
  // opening a device can act on it.
  auto path = beneath->open_at(relative, O_PATH);
  if (!path) return std::unexpected(path.error());
  struct ::stat st {};
  if (::fstat(path->get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // A directory opens (reading it then fails as before); anything else that
  // is not a regular file is refused by its kind.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::error_code(static_cast<int>(st.st_mode & S_IFMT), not_regular_category()));
  }
  // Reopened through the descriptor, so it is the very file just looked at,
  // whatever was renamed into its place since.
  const std::string self = "/proc/self/fd/" + std::to_string(path->get());
  base::UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(std::error_code(errno, std::generic_category()));
  auto place = place_below_root(*beneath, fd.get());
  if (!place) return std::unexpected(place.error());
  return OpenedToolFile{std::move(*beneath), std::move(fd), st, std::move(*place)};
}

ToolError beneath_error(std::error_code code, std::string_view shown) {
  if (code == std::errc::cross_device_link) {
    return ToolError::msg("Path '" + std::string(shown) +
                          "' resolves outside the project working directory through a symbolic link. Only paths "
                          "inside the project can be accessed.");
  }
  if (code == git_files_error()) return git_files_refusal(shown);
  if (code.category() == not_regular_category()) {
    return ToolError::msg("'" + std::string(shown) + "' is " + code.message() +
                          ", not a regular file; read and edit work on regular files only.");
  }
  return ToolError::io(code);
}

bool names_git_files(const std::filesystem::path& relative) {
  for (const auto& part : relative) {
    if (part.native() == kGitFiles) return true;
  }
  return false;
}

std::error_code git_files_error() {
  static const GitFilesCategory category;
  return std::error_code(1, category);
}

base::FdResult<std::filesystem::path> place_below_root(const base::BeneathRoot& root, int fd) {
  std::error_code ec;
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::unexpected(ec);
  auto below = base::BeneathRoot::relative_below(root.real_path(), real);
  if (!below) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  if (names_git_files(*below)) return std::unexpected(git_files_error());
  return std::move(*below);
}

bool lies_in_git_files(const base::BeneathRoot& root, int fd) {
  auto place = place_below_root(root, fd);
  return !place && place.error() == git_files_error();
}

}  // namespace agent::tools::files
