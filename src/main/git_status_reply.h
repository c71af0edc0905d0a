// The host's answer to a "git_status" control line: exactly one
// "git_status_result" JSON line on standard output, built from the worktree
// status the git side measures. Nobody awaits the task; it runs on the loop
// and may run beside others and beside runs.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "git_project_fs/status_task.h"
#include "git_project_fs/types.h"
#include "runtime/task.h"

namespace stdin_agent {

// The reply object, keys in wire order: type, request_id, session_id (both
// as sent), success, then the five status fields (and "kept_stores", the
// session's git stores set aside, only when there are any) or "error" (the
// failure's outermost message, credentials scrubbed). Pure.
base::Json git_status_reply(const git_project_fs::GitStatusRequest& request,
                            const base::Result<git_project_fs::WorktreeStatus>& status);

// Where the reply line goes: standard output's shared writer by default.
using ReplyLineSink = std::function<void(std::string_view)>;

// Measures the request against project_fs::default_workspace_root() and
// writes the one reply line.
runtime::Task<void> answer_git_status(git_project_fs::GitStatusRequest request);
runtime::Task<void> answer_git_status(git_project_fs::GitStatusRequest request, ReplyLineSink write_line);

}  // namespace stdin_agent
