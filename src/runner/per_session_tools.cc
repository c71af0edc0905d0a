#include "runner/per_session_tools.h"

#include <utility>

#include "agent/pause_checkpoints.h"
#include "agent/tools/collab/register.h"
#include "agent/tools/image/generate_image.h"
#include "agent/tools/web/web_tools.h"
#include "base/json.h"
#include "project_fs/workspace_root.h"

namespace runner {

PerSessionTools build_per_session_tools(PerSessionInputs inputs) {
  PerSessionTools tools;
  tools.search_memory = agent::tools::collab::make_search_memory(agent::tools::collab::CollabContext{
      inputs.client, {inputs.session_id, inputs.message_id, ""}, agent::checkpoint::workspace_checkpoints(),
      inputs.project_id});
  tools.webfetch = agent::tools::web::make_webfetch(inputs.client, inputs.session_id);
  tools.websearch = agent::tools::web::make_websearch(inputs.client, inputs.session_id);
  tools.generate_image =
      agent::tools::image::make_generate_image(inputs.client, inputs.session_id, inputs.message_id, inputs.dir);

  auto skills = inputs.skills ? inputs.skills : std::make_shared<const std::vector<skills::Skill>>();
  auto loaded = inputs.loaded ? inputs.loaded : std::make_shared<agent::tools::skills::LoadedSkills>();
  auto load = agent::tools::skills::LoadSkillTool::with_persistence(std::move(skills), std::move(loaded),
                                                                    inputs.client, inputs.session_id,
                                                                    inputs.message_id);
  load.builtin_skills_dir = project_fs::default_workspace_root() / "skills" / "__builtin";
  load.with_catalog_versions(std::move(inputs.catalog_versions));
  load.with_project_context(std::nullopt, inputs.session_id);
  load.sandbox = std::move(inputs.sandbox);
  tools.load_skill = std::make_shared<agent::tools::skills::LoadSkillTool>(std::move(load));
  return tools;
}

}  // namespace runner
