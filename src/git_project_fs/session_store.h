// A git session's own store: what the session's commands write with git
// (objects, refs, reflogs, their worktree's HEAD and index) lands here, never
// in the project's main repository. The jail shows the commands, at main's
// entry for their worktree (<main>/.git/worktrees/<name>), the store's entry,
// whose commondir names the store; the store holds copies of main's refs
// (one packed-refs), HEAD and shallow, main's config, hooks and info
// read-only, and an alternates file (read-only to them, in an objects folder
// they cannot move) that reaches main's objects. Main's .git itself stays
// read-only as a whole.
//
// The store is the session's, so the agent trusts nothing in it: before its
// git touches a store, the store's shape is checked without following links
// or blocking (directories and regular files only, nothing else anywhere in
// it; the alternates file as the agent wrote it), and that git runs pinned
// (its repository, object directory and alternates named by the agent, no
// replacement objects, a short time limit). A store that fails the check is
// never read: at the next start it is set aside (<name>.kept-<seconds>,
// nothing deleted) with a warning naming it, and made again.
//
// Only the agent's own git writes main. Before each of its uses that read a
// session's work (the host's status, finalisation, a later run reusing the
// worktree or replacing it) it brings in exactly the session's branch (its
// objects fetched with git's object checks, then the branch moved only from
// the commit main and the store last agreed on, or forward), the entry's HEAD
// (as the session's branch or a commit main holds) and its index, which git
// itself builds anew from the session's entries (and refuses whole when git
// refuses any of its paths), its staged objects brought in with git's checks.
// Nothing else of the store enters main, and nothing in main is rewritten to
// mend it. What a held lock keeps out comes in at the next pass.
//
// Layout below <main>/.nivra/git-stores: <name>/ (the store; its entry at
// worktrees/<name>), <name>.synced, the agent's record of the branch and the
// commit both last held and of the entry as last brought, which no command
// can write, and <name>.kept-<seconds> for each store set aside.
//
// The async operations run on the caller's loop, one at a time per store
// across the process; their file work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
// brings an existing one up to date with main: main's refs over the store's
// (a ref the session moved to commits main lacks is first kept as
// refs/nivra-kept/<ref>; the session's own branch stays the store's), HEAD,
// shallow and config copied in, the entry made from main's entry unless the
// session's own is still to be brought in. A store that fails the shape
// check is set aside and made again.
runtime::Task<base::Result<void>> prepare_session_store(std::filesystem::path worktree);

// Brings the session's work into main as above. What cannot be brought in
// (a branch both sides moved, objects or an index git refuses, a HEAD naming
// another branch, a store that fails the shape check) is warned about and
// stays in the store; an error only when main cannot be read or written.
runtime::Task<base::Result<void>> bring_in_session_store(std::filesystem::path worktree);

// When the worktree is removed or replaced, after its work was brought in:
// removes the store only when none of its refs (branches, tags, stashes) nor
// a detached HEAD reaches a commit main's refs lack; else, or on any doubt,
// moves it aside so that nothing is lost. A store that cannot be moved stays
// where it is, its record with it.
runtime::Task<void> retire_session_store(std::filesystem::path worktree);

// The stores set aside for `worktree`, oldest first (for the host's status).
std::vector<std::filesystem::path> kept_session_stores(const std::filesystem::path& worktree);

}  // namespace git_project_fs
