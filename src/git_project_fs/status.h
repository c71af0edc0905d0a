// The measuring half of a session worktree's git status: changed entries,
// commits ahead of the first reference point that answers (the remote-tracking
// branch, the upstream, then the base branch), current branch and commit.
// Runs on the caller's loop, one git command at a time; no lock, no cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "git_project_fs/git_cmd.h"
#include "git_project_fs/types.h"
#include "runtime/task.h"

namespace git_project_fs {

// Fails only when git cannot confirm the work tree or list its status. An
// unreadable branch or commit gives empty text, a failed refresh is ignored,
// and no usable reference point gives ahead count 0, "unknown".
runtime::Task<base::Result<WorktreeStatus>> classify_worktree_status(std::filesystem::path worktree,
                                                                     WorktreeStatusOptions options);

// Force-updates refs/remotes/<remote>/<branch> from the remote's branch,
// with the installation token when one is given; every failure is swallowed.
// Does nothing for an empty branch, "HEAD" or a name that reads as an option.
runtime::Task<void> fetch_remote_branch_tip(std::filesystem::path worktree, std::string remote, std::string branch,
                                            std::optional<InstallationCredential> auth);

}  // namespace git_project_fs
