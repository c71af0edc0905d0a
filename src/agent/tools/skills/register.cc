#include "agent/tools/skills/register.h"

#include <utility>

#include "agent/tools/skills/search_skills.h"

namespace agent::tools::skills {

void register_skills(Toolset& toolset, SkillsContext context) {
  toolset.add(std::make_shared<SearchSkillsTool>(std::move(context.catalog_index)));
  std::shared_ptr<LoadSkillTool> load = std::move(context.load_skill);
  if (!load) load = std::make_shared<LoadSkillTool>(std::move(context.skills));
  toolset.add(std::move(load));
}

}  // namespace agent::tools::skills
