#include "git_project_fs/status_task.h"

#include <utility>

namespace git_project_fs {

runtime::Task<base::Result<WorktreeStatus>> git_status(GitProjectFs fs, GitStatusRequest request) {
  WorktreeStatusOptions options;
  options.authenticated_clone_url = std::move(request.authenticated_clone_url);
  options.remote_name = std::move(request.remote_name);
  options.default_branch = std::move(request.default_branch);
  options.allow_base_ahead_fallback = request.allow_base_ahead_fallback.value_or(true);
  // The ids are checked as path segments there, failing with the text the
  // host is shown.
  co_return co_await fs.worktree_status(request.project_id, request.session_id, std::move(options));
}

}  // namespace git_project_fs
