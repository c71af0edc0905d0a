// Writing a file of a repository the way git itself does, so that a git at
// work on the same file wins: the new text goes to "<name>.lock" (created
// exclusively beneath the directory's descriptor, never through a link) and
// is then renamed onto the name. A lock already there means such a git:
// nothing is written, and the caller leaves the file for its next pass.
// Blocking; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace git_project_fs {

enum class LockedWrite { kWritten, kLockHeld };

// `bytes` as `name` in the directory `dir_fd`; nullopt removes `name` under
// the lock instead.
base::Result<LockedWrite> write_through_git_lock(int dir_fd, const std::string& name,
                                                 std::optional<std::string_view> bytes);

// The file `prepared` (in the same directory, written in full) renamed onto
// `name` under the lock, as git installs a file it wrote; a held lock leaves
// both as they are.
base::Result<LockedWrite> install_through_git_lock(int dir_fd, const std::string& name, const std::string& prepared);

}  // namespace git_project_fs
