// Sandbox: how every command run for the model (the bash tool, skill scripts)
// is made safe to spawn. `apply` gives it a private home and a scrubbed
// environment, keeps it in a process group of its own (the runtime's children
// always are, and die with their handle), and jails it: bubblewrap on Linux,
// with the same rules as the macOS seatbelt profile. When the jail is
// required but cannot be used, the command becomes a stub that exits 126.
//
// A plain value, copied into every tool that runs commands; immutable once a
// run has set it up, so safe to use from many tasks. `apply` is synchronous.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/child_process.h"

namespace sandbox {

struct Sandbox {
  std::string shell = "bash";
  std::filesystem::path workspace_root;
  std::string git_author_name;
  std::string git_author_email;
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> git_common_dir;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  bool os_jail_enabled = false;
  bool os_jail_required = false;
  // The run may only read its files: the root is not among the writable
  // directories and is bound read-only inside the jail.
  bool root_read_only = false;
  // Files hidden inside the jail: the `.env` the process loaded at start-up.
  std::vector<std::filesystem::path> masked_files;

  // The shell (default "bash"), the workspace root under the system's
  // temporary directory, the default git identity, the loaded `.env` masked,
  // nothing else set.
  Sandbox(bool os_jail_enabled, std::optional<std::string> shell);

  // Both trimmed; missing or blank becomes none.
  Sandbox with_project_session(std::optional<std::string> project_id, std::optional<std::string> session_id) const;
  // For a session worktree "<main>/.nivra/{sessions,worktrees}/<name>":
  // `git_common_dir` = "<main>/.git". `root` becomes `session_root` unless set.
  Sandbox with_git_worktree(const std::filesystem::path& session_root) const;

  // Enabled, a root, and bubblewrap ran a command here (probed once).
  bool can_enforce_os_jail() const;

  // Prepares `command` in place: private home, jail (or the refusal stub),
  // cleared environment with the isolated list. Never fails; problems are
  // logged or become the stub. A working directory set before or after
  // stays; set the standard streams after.
  void apply(runtime::ChildSpec& command, const std::vector<std::filesystem::path>& extra_writable) const;
};

// Replaces `command` by a shell that prints "nivra: <reason>" on stderr and
// exits 126, keeping its working directory.
void refuse_command(runtime::ChildSpec& command, std::string_view reason);

// NIVRA_SANDBOX_REQUIRE_OS: "1", "true" or "yes" (trimmed, any case).
bool require_os_from_env();

// The `.env` file the process loaded at start-up (the first regular ".env"
// from the working directory upwards), masked inside every jail. Found once.
const std::optional<std::filesystem::path>& loaded_dotenv();
// The first regular ".env" in `dir` or one of its parents.
std::optional<std::filesystem::path> find_dotenv_from(const std::filesystem::path& dir);

namespace testing {
// Lets the next command run without the jail warn again.
void reset_unjailed_warning();
}  // namespace testing

}  // namespace sandbox
