// The host's git status request: the session's worktree measured under a
// workspace root, for one "git_status" control line. The task only measures;
// the executable turns the outcome into the host's reply line. It runs on the
// loop and may run beside others and beside runs.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "git_project_fs/fs.h"
#include "git_project_fs/types.h"
#include "runtime/task.h"

namespace git_project_fs {

// The request as the control line gives it; values unchanged (untrimmed).
struct GitStatusRequest {
  std::string request_id;
  std::string session_id;
  std::string project_id;
  std::optional<std::string> authenticated_clone_url;
  std::optional<std::string> remote_name;
  std::optional<std::string> default_branch;
  std::optional<bool> allow_base_ahead_fallback;  // absent counts as true
  bool operator==(const GitStatusRequest&) const = default;
};

// The status of the request's session worktree under `fs`'s root. A failure's
// outermost message is the text the host is shown (before scrubbing).
runtime::Task<base::Result<WorktreeStatus>> git_status(GitProjectFs fs, GitStatusRequest request);

}  // namespace git_project_fs
