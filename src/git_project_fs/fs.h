// GitProjectFs: where the main checkouts and session worktrees of git-backed
// projects live under the workspace root, and the git status of a session's
// worktree. Holds only the root; copy freely. The async status runs on the
// caller's loop and awaits its git commands one after another; it takes no
// lock, so it may run beside a run working in the same worktree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "git_project_fs/git_cmd.h"
#include "git_project_fs/types.h"
#include "runtime/task.h"

namespace git_project_fs {

// 1 to 32 bytes of [a-z0-9-] from any text (full Unicode lower-casing
// first; other characters dropped); "work" when nothing is left.
std::string sanitize_branch_slug(std::string_view text);
// "nivra/<slug>-<first 8 bytes of the session id without '-'>" ("session"
// when the id leaves nothing).
std::string session_branch_name_with_slug(std::string_view session_id, std::string_view slug_source);

struct SessionWorktree {
  std::filesystem::path worktree;
  std::string branch;           // empty for a detached (read-only) worktree
  std::string base_commit_sha;  // the commit the branch started from
  std::string head_commit_sha;  // the worktree's HEAD (checkouts of a ref only; empty when unreadable)
};

class GitProjectFs {
 public:
  explicit GitProjectFs(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // <root>/<project_id>, the id trimmed. Callers check the trimmed ids first
  // (base::is_plain_segment).
  std::filesystem::path project_main_dir(std::string_view project_id) const;
  // <main>/.nivra/worktrees/<session_id>, the ids trimmed.
  std::filesystem::path session_worktree_dir(std::string_view project_id, std::string_view session_id) const;

  // A read-only run's own detached worktree, never a session's writable one.
  std::filesystem::path read_only_worktree_dir(std::string_view project_id, std::string_view session_id) const;

  // Makes <root>/<project_id> an up-to-date shallow clone of the default
  // branch ("main" when blank), one caller per main directory at a time
  // across the process. A new clone needs an installation-token URL; an
  // existing clone without one is kept as it is (the failed pull logged).
  runtime::Task<base::Result<void>> ensure_clone(std::string project_id, std::string clone_url,
                                                 std::string default_branch) const;
  // As ensure_clone, with the token already split from the URL.
  runtime::Task<base::Result<void>> ensure_clone_with(std::string project_id, InstallationCredential auth,
                                                      std::string default_branch) const;
  // A detached worktree at main's HEAD; its commit is the base.
  runtime::Task<base::Result<SessionWorktree>> init_read_only_worktree(std::string project_id,
                                                                       std::string session_id) const;
  // The session's worktree on its own new branch, or the ready one already
  // there, unchanged.
  runtime::Task<base::Result<SessionWorktree>> init_session_worktree(std::string project_id, std::string session_id,
                                                                     std::optional<std::string> slug_source,
                                                                     std::optional<std::string> preferred_branch) const;
  // The session's worktree on an existing branch (fetched first when the
  // installation-token URL is given), or the ready one already there,
  // unchanged. A local branch moves to the remote tip only on a
  // fast-forward. The base commit is `base_branch`'s (main's HEAD when blank).
  runtime::Task<base::Result<SessionWorktree>> init_session_worktree_from_ref(
      std::string project_id, std::string session_id, std::string branch, std::string base_branch,
      std::optional<std::string> authenticated_clone_url) const;
  // The worktree of `reuse_session_id` as it is, or recreated: on the
  // preferred branch when it can be checked out, else from main. Its
  // base_commit_sha is the worktree's HEAD.
  runtime::Task<base::Result<SessionWorktree>> attach_session_worktree(std::string project_id, std::string session_id,
                                                                       std::string reuse_session_id,
                                                                       std::optional<std::string> preferred_branch,
                                                                       std::optional<std::string> clone_url) const;
  // The worktree's head commit and changed-file count: the larger of the
  // dirty entries and the commits ahead of `base_ref` (main's current
  // commit when empty; the commits main's shallow history was cut at count
  // as main's); when both are 0, the files differing from it.
  runtime::Task<base::Result<std::pair<std::string, int32_t>>> finalize_session_at(std::string project_id,
                                                                                   std::string session_id,
                                                                                   std::filesystem::path worktree,
                                                                                   std::string base_ref) const;
  // Removes the worktree (git first, else the directory) and prunes. Never fails.
  runtime::Task<void> remove_session_worktree(std::string project_id, std::filesystem::path worktree) const;

  // Refreshes the session branch from its remote and measures the session's
  // worktree. Fails when an id is not a plain path segment, when the worktree
  // directory is missing, and when git cannot read the worktree or its
  // status; everything else degrades (see classify_worktree_status).
  runtime::Task<base::Result<WorktreeStatus>> worktree_status(std::string project_id, std::string session_id,
                                                              WorktreeStatusOptions options) const;

 private:
  runtime::Task<base::Result<void>> ensure_clone_at(std::string project_id,
                                                    std::optional<InstallationCredential> credential,
                                                    std::string default_branch) const;

  std::filesystem::path root_;
};

}  // namespace git_project_fs
