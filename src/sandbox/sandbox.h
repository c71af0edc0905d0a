// Sandbox: how every command run for the model (the bash tool, skill scripts)
// is made safe to spawn. `apply` gives it a private home and a scrubbed
// environment, keeps it in a process group of its own (the runtime's children
// always are, and die with their handle), and jails it: bubblewrap on Linux,
// with the same rules as the macOS seatbelt profile. When the jail is
// required but cannot be used, the command becomes a stub that exits 126.
//
// A plain value, copied into every tool that runs commands; immutable once a
// run has set it up, so safe to use from many tasks and threads. The copies
// made from one constructed value share what the run prepares once: the
// private home, the jail's argument lists (each reused only while the paths
// it was built from are unchanged) and the PID namespace all of the run's
// commands join. `apply` is synchronous and blocking (the first jailed
// command of a run starts the namespace); call it off the loop where it can.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "runtime/child_process.h"

namespace sandbox {

struct Sandbox {
  std::string shell = "bash";
  std::filesystem::path workspace_root;
  std::string git_author_name;
  std::string git_author_email;
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> git_common_dir;
  // A git session's own store: what its commands' git writes, never the
  // shared repository (git_project_fs/session_store.h).
  std::optional<std::filesystem::path> git_store;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  bool os_jail_enabled = false;
  bool os_jail_required = false;
  // The project directory of a session whose file access is read-only: it
  // (with its project's main directory, when it is a session copy below one)
  // is read-only inside the jail even where `/tmp` would let commands write,
  // while `root` (that project's `.nivra/scratch`) stays writable. When it is
  // `root` itself, nothing of the root is writable.
  std::optional<std::filesystem::path> read_only_project;
  // Files hidden inside the jail: every `.env` start-up's search met, loaded
  // or passed over (base/env.h).
  std::vector<std::filesystem::path> masked_files;

  // The shell (default "bash"), the workspace root under the system's
  // temporary directory, the default git identity, every `.env` met masked,
  // nothing else set.
  Sandbox(bool os_jail_enabled, std::optional<std::string> shell);

  // Both trimmed; missing or blank becomes none.
  Sandbox with_project_session(std::optional<std::string> project_id, std::optional<std::string> session_id) const;
  // For a session worktree "<main>/.nivra/{sessions,worktrees}/<name>":
  // `git_common_dir` = "<main>/.git" and `git_store` = `store`. `root`
  // becomes `session_root` unless set.
  Sandbox with_git_worktree(const std::filesystem::path& session_root,
                            std::optional<std::filesystem::path> store = std::nullopt) const;

  // Enabled, a root, and bubblewrap ran a command here (probed once).
  bool can_enforce_os_jail() const;

  // Prepares `command` in place: private home, jail (or the refusal stub),
  // cleared environment with the isolated list. Never fails; problems are
  // logged or become the stub. A working directory set before or after
  // stays; set the standard streams after.
  void apply(runtime::ChildSpec& command, const std::vector<std::filesystem::path>& extra_writable) const;

  // As apply, for a command that outlives its call (a background command):
  // inside the run's namespace it leads a session and process group of its
  // own, so that a later command of the run can stop the whole group with
  // `kill -- -<pid>`. Gives the descriptor on which bwrap reports it once
  // spawned (os::read_jailed_pid tells its ids); none when the command does
  // not run in the run's namespace, where it keeps the runtime's group.
  std::optional<base::UniqueFd> apply_background(runtime::ChildSpec& command) const;

  struct RunState;

 private:
  std::optional<base::UniqueFd> prepare(runtime::ChildSpec& command,
                                        const std::vector<std::filesystem::path>& extra_writable,
                                        bool own_session) const;

  std::shared_ptr<RunState> run_;
};

// Replaces `command` by a shell that prints "nivra: <reason>" on stderr and
// exits 126, keeping its working directory.
void refuse_command(runtime::ChildSpec& command, std::string_view reason);

// NIVRA_SANDBOX_REQUIRE_OS: "1", "true" or "yes" (trimmed, any case).
bool require_os_from_env();

namespace testing {
// Lets the next command run without the jail warn again.
void reset_unjailed_warning();
}  // namespace testing

}  // namespace sandbox
