// The links between a project's main repository and its session worktrees
// (main's .git, a worktree's .git file and its entry under .git/worktrees),
// checked before each git child of the agent: a session worktree is a jailed
// command's to write, and a .git there changed (or a link put in its place)
// would send the agent's git, outside the jail, to a repository (config,
// filters) the command made. Blocking (a few lstat calls and small reads);
// safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace git_project_fs {

// A session worktree by its place: <main>/.nivra/worktrees/<name>.
struct WorktreeLayout {
  std::filesystem::path main;
  std::filesystem::path worktree;  // trailing '/' dropped
  std::string name;

  std::filesystem::path common_dir() const { return main / ".git"; }
  // Where git keeps the worktree's own state: <main>/.git/worktrees/<name>.
  std::filesystem::path admin_dir() const { return common_dir() / "worktrees" / name; }
};

// The layout of `dir` when it is a session worktree's path; nullopt else.
std::optional<WorktreeLayout> session_worktree_layout(const std::filesystem::path& dir);

// The repository a git child for `dir` is pinned to. A session worktree gets
// all three (from the layout, so its .git file and commondir are never read);
// a main repository its common directory alone (so a planted commondir is
// never read, while git still finds .git itself and names it as before).
struct RepositoryPins {
  std::optional<std::filesystem::path> git_dir;
  std::optional<std::filesystem::path> common_dir;
  std::optional<std::filesystem::path> work_tree;
};

// The text every refusal starts with.
inline constexpr std::string_view kLinksChanged = "repository links were changed: ";

// Checks the links of the repository git would use in `dir`.
// - A session worktree (by layout): the directory is not a link; its .git is
//   a regular file whose "gitdir:" line names <main>/.git/worktrees/<name>;
//   that is a real directory whose commondir says "../.." and whose gitdir
//   names <worktree>/.git, without config.worktree; main passes as below.
// - Any other directory holding .git (a project's main repository): .git is a
//   real directory; a commondir there is never read (the pin).
// What is missing is no refusal: it leads git nowhere (no repository, and
// git says so), while whatever is there must be as git wrote it. Paths git
// wrote may be real paths (links resolved) or as given.
// A refusal reads "repository links were changed: <what>".
base::Result<RepositoryPins> check_repository_links(const std::filesystem::path& dir);

}  // namespace git_project_fs
