/*
 * Builds the tools of an agent that works outside the parent run's own path. One run context, made
 * from the session, message, project and directory, is handed to each tool family, which ties
 * their work to the same session. load_skill is returned apart from the list.
 */
#include "runner/per_session_tools.h"

#include <utility>

#include "agent/pause_checkpoints.h"
#include "agent/tools/collab/register.h"
#include "agent/tools/image/register.h"
#include "agent/tools/skills/register.h"
#include "agent/tools/web/register.h"
#include "project_fs/workspace_root.h"

namespace runner {

PerSessionTools build_per_session_tools(PerSessionInputs inputs) {
  // The child answers no user message and nobody answers its cards.
  std::optional<std::string> project;
  // An empty id has to become an absent project, not a project with an empty name.
  if (!inputs.project_id.empty()) project = inputs.project_id;
  const agent::tools::RunContext run{inputs.client,
                                     {inputs.session_id, inputs.message_id, ""},
                                     agent::checkpoint::workspace_checkpoints(),
                                     "",
                                     std::move(project),
                                     inputs.dir};
  PerSessionTools tools;
  // The order of these appends is the order of the list; the test finds generate_image by its
  // position.
  agent::tools::append(tools.tools, agent::tools::collab::make_collab_tools(run, {.search_memory = true}));
  agent::tools::append(tools.tools, agent::tools::web::make_web_tools(run));
  agent::tools::append(tools.tools, agent::tools::image::make_image_tools(run));
  tools.load_skill = agent::tools::skills::make_load_skill(
      run, {.skills = std::move(inputs.skills),
            .loaded = std::move(inputs.loaded),
            .builtin_dir = project_fs::default_workspace_root() / "skills" / "__builtin",
            .catalog_versions = std::move(inputs.catalog_versions),
            .project_context = false,
            .sandbox = std::move(inputs.sandbox)});
  return tools;
}

}  // namespace runner
