// The remote side of a git project: splitting an authenticated clone URL of
// the installation-token form into its token and the URL git may store.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace git_project_fs {

struct InstallationAuth {
  std::string token;      // percent-decoded, not trimmed
  std::string clean_url;  // "https://" and everything after the first "@"
};

// For "https://x-access-token:<token>@<rest>" (surrounding blanks ignored,
// the prefix compared exactly): the decoded token and "https://<rest>".
// Anything else, or an empty token part: nullopt.
std::optional<InstallationAuth> parse_installation_auth_url(std::string_view url);

}  // namespace git_project_fs

// Checks on a git project's main repository and its session worktrees, and
// the exclude entry that keeps the `.nivra` state directory out of git's
// status. File work runs on the blocking pool; git through the runner.
#include <filesystem>

#include "base/error.h"
#include "runtime/task.h"

namespace git_project_fs {

// True when <dir>/.git exists (file or directory); false also when unsure.
runtime::Task<bool> is_git_repo(std::filesystem::path dir);
// Main exists, has .git and a HEAD commit; else an error with a repair text.
runtime::Task<base::Result<void>> ensure_main_git_repo(std::filesystem::path main);
// The worktree is a directory with .git whose HEAD resolves.
runtime::Task<base::Result<void>> assert_worktree_ready(std::filesystem::path worktree);
// Adds "# nivra session worktrees\n.nivra/\n" to .git/info/exclude unless an
// entry is there; does nothing when .git is not a directory.
runtime::Task<base::Result<void>> ensure_nivra_git_exclude(std::filesystem::path dir);

}  // namespace git_project_fs
