// Where a run works on disk and how its commands are jailed: a session of a
// project works in the directory the project filesystem prepared for it (a
// copy of the project or a git worktree); any other session works in its
// scratch directory under the workspace root (<root>/.nivra/scratch/<id>).
//
// Plain values; the runner fills them on the run's task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "project_fs/project_fs.h"
#include "sandbox/sandbox.h"
#include "session/session.h"

namespace runner {

struct RunScope {
  std::filesystem::path root;  // the run's working directory
  sandbox::Sandbox sandbox{true, std::nullopt};
  bool is_git_project = false;
  bool read_only_project = false;  // read-only access to a project directory
  std::optional<session::FileAccess> file_access;
  // The prepared project directory of the run, when it has one.
  std::optional<project_fs::SessionFsContext> fs_context;
};

// What a set-up step that failed reports to the user and the manager: its
// prefix ("attachment sync failed: " ...), then the error's own message
// with credentials scrubbed. The whole chain belongs in the log.
std::string step_failure_text(std::string_view prefix, const base::Error& error);

}  // namespace runner
