// The git road of the project filesystem: what ProjectFs does for a session
// of a git-backed project. Initialisation fetches the clone credentials,
// clones or pulls main under the clone lock, gives the session its worktree
// (a detached one for a read-only run, the reused session's, or its own on a
// new branch) and registers it with GitSessionInit; finalisation measures
// the worktree and sends GitSessionFinalize; a discard removes the worktree.
//
// Lives on the loop, like ProjectFs; holds the client and a GitProjectFs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "git_project_fs/fs.h"
#include "manager/client.h"
#include "project_fs/project_fs.h"

namespace git_project_fs {

// The sentinel base commit of a GitSessionInit that only asks for a branch.
inline constexpr std::string_view kLookupBranchSentinel = "__lookup_branch__";

class GitSessionRoad final : public project_fs::GitRoad {
 public:
  GitSessionRoad(manager::WorkspaceManagerClient client, std::filesystem::path root)
      : client_(std::move(client)), git_(std::move(root)) {}

  runtime::Task<base::Result<project_fs::SessionFsContext>> init_session(
      project_fs::SessionInitRequest request) override;
  runtime::Task<base::Result<void>> assert_ready(project_fs::SessionFsContext context) override;
  runtime::Task<base::Result<project_fs::FinalizeSessionResult>> finalize_session(
      project_fs::SessionFsContext context) override;
  runtime::Task<void> discard_session(project_fs::SessionFsContext context) override;

  // The branch the manager holds for a git session; absent when the call
  // fails, answers not ok or names no branch. Never fails.
  runtime::Task<std::optional<std::string>> lookup_preferred_git_branch(std::string project_id, std::string session_id);

  const GitProjectFs& git() const { return git_; }

 private:
  manager::WorkspaceManagerClient client_;
  GitProjectFs git_;
};

// The session key a git session is reported under: the worktree's owner
// when the session works in another's worktree, else its own id.
std::string git_session_key(const project_fs::SessionFsContext& context);

}  // namespace git_project_fs
