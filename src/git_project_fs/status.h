// The measuring half of a session worktree's git status: changed entries,
// commits ahead of the first reference point that answers (the remote-tracking
// branch, the upstream, then the base branch), current branch and commit.
// Runs on the caller's loop, one git command at a time; no lock, no cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
// Commits on the worktree's HEAD that `base` lacks, as main's history counts
// them in a shallow clone: every shallow clone or pull of main cuts its history
// at the fetched tip (.git/shallow), so an older tip a branch started from is
// no longer reachable from the newer one, yet it is main's. Those cut points
// never count; a cut that a branch's own fetch made (recorded by
// `record_branch_cuts`) is that branch's commit and does. Nothing when git
// cannot list the range.
runtime::Task<std::optional<int32_t>> count_commits_ahead_of(std::filesystem::path worktree, std::string base);

// Where the cut points of branch fetches are kept: <main>/.nivra/branch-cuts.
std::filesystem::path branch_cuts_file(const std::filesystem::path& main);

// The commits of .git/shallow, one per line (empty when not shallow).
runtime::Task<std::vector<std::string>> shallow_cut_points(std::filesystem::path main);

// Adds `cuts` to the branch-cut record of `main`.
runtime::Task<void> record_branch_cuts(std::filesystem::path main, std::vector<std::string> cuts);

runtime::Task<void> fetch_remote_branch_tip(std::filesystem::path worktree, std::string remote, std::string branch,
                                            std::optional<InstallationCredential> auth);

}  // namespace git_project_fs
