#include "agent/tools/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "project_fs/scoping.h"

namespace agent::tools {

std::expected<std::filesystem::path, ToolError> scoped_tool_path(std::string_view root, std::string_view path) {
  const std::filesystem::path root_path{std::string(root)};
  auto scoped = project_fs::scoping::normalize_scoped_path(root_path, path);
  if (!scoped) return std::unexpected(ToolError::msg(scoped.error().outermost()));
  auto within = project_fs::scoping::ensure_within_root(root_path, *scoped);
  if (!within) return std::unexpected(ToolError::msg(within.error().outermost()));
  return std::move(*scoped);
}

std::string file_too_large_error(uint64_t size, uint64_t maximum) {
  return "File too large (" + std::to_string(size) + " bytes). Maximum allowed file size is " +
         std::to_string(maximum) + " bytes.";
}

std::expected<ToolPath, ToolError> resolve_tool_path(std::string_view root, std::string_view path) {
  auto absolute = scoped_tool_path(root, path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  const std::filesystem::path root_path{std::string(root)};
  ToolPath out;
  out.relative = base::BeneathRoot::relative_below(root_path, *absolute).value_or(std::filesystem::path());
  out.shown = project_fs::scoping::to_scoped_display(root_path, *absolute);
  out.absolute = std::move(*absolute);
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
  auto fd = beneath->open_at(relative, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct ::stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return OpenedToolFile{std::move(*beneath), std::move(*fd), st};
}

ToolError beneath_error(std::error_code code, std::string_view shown) {
  if (code == std::errc::cross_device_link) {
    return ToolError::msg("Path '" + std::string(shown) +
                          "' resolves outside the project working directory through a symbolic link. Only paths "
                          "inside the project can be accessed.");
  }
  return ToolError::io(code);
}

}  // namespace agent::tools
