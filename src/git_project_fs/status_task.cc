#include "git_project_fs/status_task.h"

#include <utility>

#include "base/credentials.h"
#include "project_fs/workspace_root.h"
#include "telemetry/stdout_writer.h"

namespace git_project_fs {

runtime::Task<base::Json> git_status_reply(GitProjectFs fs, GitStatusRequest request) {
  base::Json reply = base::Json::object();
  reply["type"] = "git_status_result";
  reply["request_id"] = request.request_id;
  reply["session_id"] = request.session_id;
  reply["success"] = false;

  WorktreeStatusOptions options;
  options.authenticated_clone_url = std::move(request.authenticated_clone_url);
  options.remote_name = std::move(request.remote_name);
  options.default_branch = std::move(request.default_branch);
  options.allow_base_ahead_fallback = request.allow_base_ahead_fallback.value_or(true);

  // The ids are checked as path segments there, failing with the text the
  // host is shown.
  auto status = co_await fs.worktree_status(request.project_id, request.session_id, std::move(options));
  if (!status) {
    // The host shows this text; only the outermost message, never a token.
    reply["error"] = base::scrub_credentials(status.error().outermost());
    co_return reply;
  }
  reply["success"] = true;
  reply["dirty_count"] = status->dirty_count;
  reply["ahead_count"] = status->ahead_count;
  reply["ahead_state"] = ahead_state_text(status->ahead_state);
  reply["head_branch"] = status->head_branch;
  reply["head_commit_sha"] = status->head_commit_sha;
  co_return reply;
}

runtime::Task<void> git_status_task(GitStatusRequest request, ReplyLineSink write_line) {
  GitProjectFs fs(project_fs::default_workspace_root());
  const base::Json reply = co_await git_status_reply(std::move(fs), std::move(request));
  write_line(base::to_compact(reply));
}

runtime::Task<void> git_status_task(GitStatusRequest request) {
  return git_status_task(std::move(request), ReplyLineSink(&telemetry::write_stdout_line));
}

}  // namespace git_project_fs
