// register_skills: the skill tools of one agent, in their fixed order:
// search_skills (over the catalog index), then load_skill (the given tool,
// else the plain one over the run's skills). The assembly calls it on the loop.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/tools/frame/toolset.h"
#include "agent/tools/skills/load_skill.h"

namespace agent::tools::skills {

struct SkillsContext {
  std::filesystem::path catalog_index;
  std::shared_ptr<LoadSkillTool> load_skill;  // none: LoadSkillTool over `skills`
  SkillList skills;
};

void register_skills(Toolset& toolset, SkillsContext context);

}  // namespace agent::tools::skills
