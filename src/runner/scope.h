// Where a run works on disk and how its commands are jailed. Until project
// directories are prepared for runs, every run works in its session's scratch
// directory under the workspace root (<root>/.nivra/scratch/<session id>).
//
// Plain values; the runner fills them on the run's task.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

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

}  // namespace runner
