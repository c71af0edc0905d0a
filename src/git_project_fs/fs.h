// GitProjectFs: where the main checkouts and session worktrees of git-backed
// projects live under the workspace root, and the git status of a session's
// worktree. Holds only the root; copy freely. The async status runs on the
// caller's loop and awaits its git commands one after another; it takes no
// lock, so it may run beside a run working in the same worktree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "git_project_fs/types.h"
#include "runtime/task.h"

namespace git_project_fs {

class GitProjectFs {
 public:
  explicit GitProjectFs(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // <root>/<project_id>, the id trimmed. Callers check ids first
  // (project_fs::scoping::is_plain_path_segment).
  std::filesystem::path project_main_dir(std::string_view project_id) const;
  // <main>/.nivra/worktrees/<session_id>, the ids trimmed.
  std::filesystem::path session_worktree_dir(std::string_view project_id, std::string_view session_id) const;

  // Refreshes the session branch from its remote and measures the session's
  // worktree. Fails when an id is not a plain path segment, when the worktree
  // directory is missing, and when git cannot read the worktree or its
  // status; everything else degrades (see classify_worktree_status).
  runtime::Task<base::Result<WorktreeStatus>> worktree_status(std::string project_id, std::string session_id,
                                                              WorktreeStatusOptions options) const;

 private:
  std::filesystem::path root_;
};

}  // namespace git_project_fs
