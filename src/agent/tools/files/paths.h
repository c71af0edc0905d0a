// Paths from the model, turned into paths inside the run's root, and the
// check-and-open of such paths beneath the root's directory descriptor.
//
// scoped_tool_path applies the scoping rules (project_fs/scoping.h) and the
// link check; the tools then open the path through base::BeneathRoot, so a
// link swapped in after the check (by a background command) still cannot
// lead out of the root. Git's own files (any ".git" component, the .git file
// of a worktree included) are refused by name, and again by where an opened
// descriptor really lies, so a link to them leads nowhere either: the command
// jail keeps them read-only, and a rewritten .git would redirect the next git
// command. Blocking where it touches files; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/tools/frame/tool_error.h"
#include "base/beneath.h"

namespace agent::tools::files {

// How the path argument of read and edit, and the directory argument of grep
// and find_files, are described to the model.
inline constexpr std::string_view kProjectPathDescription =
    "Project-relative path only (e.g. \"src/main.rs\" or \"docs/notes.md\"). Do not pass host absolute paths like "
    "/home/nivra/workspace/...";
inline constexpr std::string_view kSearchDirectoryDescription =
    "Directory to search in (defaults to current working directory)";

// The absolute path (root joined with the normal relative path) of a path
// the model wrote; it need not exist. Refusals are ToolError::Msg: a NUL
// byte (before any file system call), the scoping rule's message, or a path
// that names or resolves into git's files.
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
// only while they stay inside it), with its metadata, the root it was opened
// from and where it really lies below the root (place_below_root, whose
// errors it returns: never a file of git's). Only a regular file or a
// directory is opened: a named pipe, socket or device is refused by its kind
// without being opened, so the call never waits on it. Blocking.
struct OpenedToolFile {
  base::BeneathRoot root;
  base::UniqueFd fd;
  struct ::stat st {};
  std::filesystem::path place;
};
base::FdResult<OpenedToolFile> open_tool_file(const std::string& root, const std::filesystem::path& relative);

// The error of an open beneath the root: a step out of the root reads like
// the scoping rule's link refusal, git_files_error() like the refusal of a
// path into git's files, a file that is no regular file names its kind;
// anything else is the I/O error.
ToolError beneath_error(std::error_code code, std::string_view shown);

// Whether a path below the root has a component that is exactly ".git".
bool names_git_files(const std::filesystem::path& relative);

// The error code of an open that led into git's files.
std::error_code git_files_error();

// Where an open descriptor really lies below the root ("" for the root
// itself), read back from the kernel so that links and renames are already
// resolved: EXDEV when it is not below the root's real path, git_files_error()
// when that place is inside git's files. Blocking.
base::FdResult<std::filesystem::path> place_below_root(const base::BeneathRoot& root, int fd);

// Whether an open descriptor lies in git's files (place_below_root says so).
bool lies_in_git_files(const base::BeneathRoot& root, int fd);

}  // namespace agent::tools::files
