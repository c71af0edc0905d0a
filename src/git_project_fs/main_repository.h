// The shared state of a project's main repository that every session's
// worktree and the agent's own git rely on: HEAD, the refs, packed-refs,
// shallow and the object store's info. Checked before each git child of the
// agent (with the links of repository_links.h): a session's commands may
// write the object store and their own branch's ref, and a file that git
// cannot read there, or that leads it elsewhere, would make every later
// session of the project fail or follow it. What git would obey is repaired
// with a warning, or refused, never followed:
// - a file under refs/ that is no ref git can read (not an object id, not a
//   "ref: refs/..." line; a link, a FIFO), or a branch naming an object the
//   store does not hold: removed (a packed entry of the name counts again);
// - packed-refs and shallow lines git cannot read: dropped; either file a
//   link or not a regular file: refused;
// - an objects/info that is not a directory: removed; alternates lines that
//   lead into the workspace (where sessions write), into /tmp, or to no
//   directory: dropped;
// - a HEAD that is not a regular file naming a branch or a commit, or that
//   names a branch that is gone while others exist: the branch made again
//   from its remote-tracking ref, else HEAD pointed at the default branch
//   the clone recorded (refs/remotes/origin/HEAD); refused when neither can
//   be had. A HEAD on a missing branch in a repository without branches (a
//   new one) is left for git to report.
// Rewrites go through git's own lock files, so a git at work wins (the file
// is then left for the next check). Blocking; safe from any thread.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace git_project_fs {

// `git` is the main repository's .git directory (a real directory).
base::Result<void> check_main_repository(const std::filesystem::path& git);

}  // namespace git_project_fs
