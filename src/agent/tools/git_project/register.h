// The git-project family's maker: git_project, for a run whose scope is a
// git project (the chat's project is the one it works on). Made on the loop
// while the run is set up.
#pragma once

#include "agent/tools/frame/run_context.h"

namespace agent::tools::git_project {

// `git_project`: the run's scope is a git project; otherwise no tool.
ToolList make_git_project_tools(const RunContext& run, bool git_project);

}  // namespace agent::tools::git_project
