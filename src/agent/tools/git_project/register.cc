/*
 * Hands back the git_project tool, built from the run's client and project text, or an empty list.
 */
#include "agent/tools/git_project/register.h"

#include "agent/tools/git_project/git_project.h"

namespace agent::tools::git_project {

ToolList make_git_project_tools(const RunContext& run, bool git_project) {
  ToolList tools;
  if (git_project) tools.push_back(make_git_project(run.client, run.project_text()));
  return tools;
}

}  // namespace agent::tools::git_project
