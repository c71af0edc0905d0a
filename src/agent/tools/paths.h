// Paths from the model, turned into paths inside the run's root, and the
// check-and-open of such paths beneath the root's directory descriptor.
//
// scoped_tool_path applies the scoping rules (project_fs/scoping.h) and the
// link check; the tools then open the path through base::BeneathRoot, so a
// link swapped in after the check (by a background command) still cannot
// lead out of the root. Blocking where it touches files; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/tools/tool_error.h"
#include "base/beneath.h"

namespace agent::tools {

// The absolute path (root joined with the normal relative path) of a path
// the model wrote; it need not exist. Refusals are ToolError::Msg with the
// scoping rule's message.
std::expected<std::filesystem::path, ToolError> scoped_tool_path(std::string_view root, std::string_view path);

// "File too large ({size} bytes). Maximum allowed file size is {maximum} bytes."
std::string file_too_large_error(uint64_t size, uint64_t maximum);

// A path the model wrote, resolved: absolute, below the root, and as shown.
struct ToolPath {
  std::filesystem::path absolute;
  std::filesystem::path relative;  // empty for the root itself
  std::string shown;
};
std::expected<ToolPath, ToolError> resolve_tool_path(std::string_view root, std::string_view path);

// The root's directory, to open tool paths beneath.
std::expected<base::BeneathRoot, ToolError> open_tool_root(std::string_view root);

// A file the model named, opened read-only beneath the root (links followed
// only while they stay inside it), with its metadata and the root it was
// opened from. Blocking.
struct OpenedToolFile {
  base::BeneathRoot root;
  base::UniqueFd fd;
  struct ::stat st {};
};
base::FdResult<OpenedToolFile> open_tool_file(const std::string& root, const std::filesystem::path& relative);

// The error of an open beneath the root: a step out of the root reads like
// the scoping rule's link refusal; anything else is the I/O error.
ToolError beneath_error(std::error_code code, std::string_view shown);

}  // namespace agent::tools
