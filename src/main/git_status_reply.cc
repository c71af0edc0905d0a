#include "main/git_status_reply.h"

#include <string>
#include <utility>

#include "base/credentials.h"
#include "git_project_fs/fs.h"
#include "project_fs/workspace_root.h"
#include "telemetry/stdout_writer.h"

namespace stdin_agent {

base::Json git_status_reply(const git_project_fs::GitStatusRequest& request,
                            const base::Result<git_project_fs::WorktreeStatus>& status) {
  base::Json reply = base::Json::object();
  reply["type"] = "git_status_result";
  reply["request_id"] = request.request_id;
  reply["session_id"] = request.session_id;
  reply["success"] = status.has_value();
  if (!status) {
    // The host shows this text; only the outermost message, never a token.
    reply["error"] = base::scrub_credentials(status.error().outermost());
    return reply;
  }
  reply["dirty_count"] = status->dirty_count;
  reply["ahead_count"] = status->ahead_count;
  reply["ahead_state"] = git_project_fs::ahead_state_text(status->ahead_state);
  reply["head_branch"] = status->head_branch;
  reply["head_commit_sha"] = status->head_commit_sha;
  // Only when there are any, so that every other reply is as before.
  if (!status->kept_stores.empty()) reply["kept_stores"] = status->kept_stores;
  return reply;
}

runtime::Task<void> answer_git_status(git_project_fs::GitStatusRequest request, ReplyLineSink write_line) {
  git_project_fs::GitProjectFs fs(project_fs::default_workspace_root());
  const base::Result<git_project_fs::WorktreeStatus> status = co_await git_project_fs::git_status(fs, request);
  write_line(base::to_compact(git_status_reply(request, status)));
}

runtime::Task<void> answer_git_status(git_project_fs::GitStatusRequest request) {
  return answer_git_status(std::move(request), ReplyLineSink(&telemetry::write_stdout_line));
}

}  // namespace stdin_agent
