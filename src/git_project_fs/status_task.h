// The host's git status request: one task per "git_status" control line,
// which measures the session's worktree under the default workspace root and
// answers with exactly one "git_status_result" JSON line. Nobody awaits the
// task; it runs on the loop and may run beside others and beside runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "git_project_fs/fs.h"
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

// The reply object, keys in wire order: type, request_id, session_id,
// success, then the five status fields or "error" (the outermost message).
runtime::Task<base::Json> git_status_reply(GitProjectFs fs, GitStatusRequest request);

// Where the reply line goes: standard output's shared writer by default.
using ReplyLineSink = std::function<void(std::string_view)>;

// Answers the request against project_fs::default_workspace_root().
runtime::Task<void> git_status_task(GitStatusRequest request);
runtime::Task<void> git_status_task(GitStatusRequest request, ReplyLineSink write_line);

}  // namespace git_project_fs
