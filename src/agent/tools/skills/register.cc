/*
 * Builds the skill tools for an agent: one function assembles the search and load pair, the other
 * configures a load_skill tool from a run's ids and the caller's choices.
 */
#include "agent/tools/skills/register.h"

#include <utility>

#include "agent/tools/skills/search_skills.h"

namespace agent::tools::skills {

ToolList make_skills_tools(SkillsContext context) {
  std::shared_ptr<LoadSkillTool> load = std::move(context.load_skill);
  // The list in the context is used only when no tool was given.
  if (!load) load = std::make_shared<LoadSkillTool>(std::move(context.skills));
  return {std::make_shared<SearchSkillsTool>(std::move(context.catalog_index)), std::move(load)};
}

std::shared_ptr<LoadSkillTool> make_load_skill(const RunContext& run, LoadSkillChoice choice) {
  SkillList skills = choice.skills ? std::move(choice.skills) : std::make_shared<const std::vector<::skills::Skill>>();
  std::shared_ptr<LoadedSkills> loaded = choice.loaded ? std::move(choice.loaded) : std::make_shared<LoadedSkills>();
  auto load = LoadSkillTool::with_persistence(std::move(skills), std::move(loaded), run.client, run.ids.session_id,
                                              run.ids.assistant_message_id);
  load.builtin_skills_dir = std::move(choice.builtin_dir);
  load.with_catalog_versions(std::move(choice.catalog_versions));
  // A null choice keeps the constructor's empty sources.
  if (choice.mcp_skills) load.mcp_skills = std::move(choice.mcp_skills);
  // An absent project id leaves the tool's field unset, so scripts get none.
  load.with_project_context(choice.project_context ? run.project_id : std::nullopt, run.ids.session_id);
  load.sandbox = std::move(choice.sandbox);
  return std::make_shared<LoadSkillTool>(std::move(load));
}

}  // namespace agent::tools::skills
