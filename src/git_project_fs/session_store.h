// A git session's own store: what the session's commands write with git
// (objects, refs, reflogs, their worktree's HEAD and index) lands here, never
// in the project's main repository. The jail shows the commands, at main's
// entry for their worktree (<main>/.git/worktrees/<name>), the store's entry,
// whose commondir names the store; the store holds copies of main's refs,
// HEAD and shallow, main's config, hooks and info read-only, and an
// alternates file (read-only to them) that reaches main's objects. Main's
// .git itself stays read-only as a whole.
//
// Only the agent's own git writes main. Before each of its uses that read a
// session's work (the host's status, finalisation, a later run reusing the
// worktree or replacing it) it brings in exactly the session's branch (its
// objects fetched with git's object checks, then the branch moved only from
// the commit main and the store last agreed on, or forward) and the entry's
// HEAD (as the session's branch or a commit main holds) and index. Nothing
// else of the store enters main, and nothing in main is rewritten to mend it.
//
// Layout below <main>/.nivra/git-stores: <name>/ (the store; its entry at
// worktrees/<name>) and <name>.synced, the agent's record of the branch and
// the commit both last held, which no command can write.
//
// The async operations run on the caller's loop, one at a time per store
// across the process; their file work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "runtime/task.h"

namespace git_project_fs {

struct SessionStore {
  std::filesystem::path main;
  std::filesystem::path worktree;
  std::string name;
  std::filesystem::path dir;  // <main>/.nivra/git-stores/<name>

  std::filesystem::path entry() const { return dir / "worktrees" / name; }
  std::filesystem::path main_entry() const { return main / ".git" / "worktrees" / name; }
  std::filesystem::path record() const;
};

// The store of a session worktree (<main>/.nivra/worktrees/<name>); nullopt
// for any other directory.
std::optional<SessionStore> session_store_of(const std::filesystem::path& worktree);

// The store directory the jail binds for `worktree`; nullopt as above.
std::optional<std::filesystem::path> session_store_dir(const std::filesystem::path& worktree);

// Makes the store of a worktree the agent's git made or found ready, or
// brings an existing one up to date with main: main's refs (the session's
// own branch as the store has it), HEAD, shallow and config copied in, the
// entry made from main's entry when the store is new.
runtime::Task<base::Result<void>> prepare_session_store(std::filesystem::path worktree);

// Brings the session's work into main as above. What cannot be brought in
// (a branch both sides moved, objects git refuses, a HEAD naming another
// branch) is warned about and stays in the store; an error only when main
// cannot be read or written.
runtime::Task<base::Result<void>> bring_in_session_store(std::filesystem::path worktree);

// When the worktree is removed or replaced, after its work was brought in:
// removes the store, or, when its branch could not be brought in, moves it
// aside (<name>.kept-<seconds>) so that nothing is lost.
runtime::Task<void> retire_session_store(std::filesystem::path worktree);

}  // namespace git_project_fs
