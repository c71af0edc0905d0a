#include "git_project_fs/fs.h"

#include <system_error>

#include "base/file.h"
#include "base/utf8.h"
#include "git_project_fs/session_store.h"
#include "git_project_fs/status.h"
#include "project_fs/layout.h"
#include "project_fs/scoping.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace git_project_fs {
namespace {

const telemetry::Logger kLog{"git_project_fs"};

}  // namespace

std::filesystem::path GitProjectFs::project_main_dir(std::string_view project_id) const {
  return root_ / std::string(base::trim(project_id));
}

std::filesystem::path GitProjectFs::session_worktree_dir(std::string_view project_id,
                                                         std::string_view session_id) const {
  return project_fs::layout::worktrees_dir(project_main_dir(project_id)) / std::string(base::trim(session_id));
}

runtime::Task<base::Result<WorktreeStatus>> GitProjectFs::worktree_status(std::string project_id,
                                                                          std::string session_id,
                                                                          WorktreeStatusOptions options) const {
  // The ids become path segments, as trimmed; nothing outside the project
  // may be named.
  project_id = std::string(base::trim(project_id));
  session_id = std::string(base::trim(session_id));
  if (!base::is_plain_segment(project_id) || !base::is_plain_segment(session_id)) {
    co_return base::fail("project_id and session_id are required");
  }
  const std::filesystem::path worktree = session_worktree_dir(project_id, session_id);
  // By value: an aborted caller does not wait for the pool job.
  auto is_directory = [worktree] {
    std::error_code ec;
    return std::filesystem::is_directory(worktree, ec);
  };
  if (!co_await runtime::on_blocking_pool(std::move(is_directory))) {
    co_return base::fail("session worktree not found at '" + base::make_valid_utf8(worktree.native()) + "'");
  }
  // What the host reads is the session's work: brought into main first
  // (what cannot come stays in the session's store, warned about). A
  // bring-in that fails leaves the session's work in its store, so the host
  // still gets main's view of the worktree.
  auto brought = co_await bring_in_session_store(worktree);
  telemetry::log_dropped(kLog.with_fields({{"project_id", project_id}, {"session_id", session_id}}),
                         telemetry::Level::warn, "bringing in the session's git store failed", brought);
  CO_TRY_ASSIGN(WorktreeStatus status, co_await classify_worktree_status(worktree, std::move(options)));
  auto kept = [worktree] {
    std::vector<std::string> shown;
    for (const auto& dir : kept_session_stores(worktree)) shown.push_back(base::make_valid_utf8(dir.native()));
    return shown;
  };
  status.kept_stores = co_await runtime::on_blocking_pool(std::move(kept));
  co_return status;
}

}  // namespace git_project_fs
