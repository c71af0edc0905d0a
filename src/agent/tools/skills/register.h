// make_skills_tools: the family's maker, the skill tools of one agent in their
// fixed order: search_skills (over the catalog index), then load_skill (the
// given tool, else the plain one over the run's skills). The assembly calls
// it on the loop. make_load_skill makes a run's own load_skill, which records
// its markers on the run's session, for the runner to give the assembly.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/tools/frame/run_context.h"
#include "agent/tools/skills/load_skill.h"

namespace agent::tools::skills {

struct SkillsContext {
  std::filesystem::path catalog_index;
  std::shared_ptr<LoadSkillTool> load_skill;  // none: LoadSkillTool over `skills`
  SkillList skills;
};

ToolList make_skills_tools(SkillsContext context);

// What a run's load_skill loads from, beside the run context.
struct LoadSkillChoice {
  SkillList skills;                      // none: no skills
  std::shared_ptr<LoadedSkills> loaded;  // none: a fresh set
  std::filesystem::path builtin_dir;
  std::map<std::string, std::string> catalog_versions;
  std::shared_ptr<const ::skills::mcp::McpSkillSources> mcp_skills;  // none: no MCP-served skills
  bool project_context = true;                   // the tool knows the chat's project (a sub-agent child's does not)
  sandbox::Sandbox sandbox{true, std::nullopt};  // skill scripts run in it
};

std::shared_ptr<LoadSkillTool> make_load_skill(const RunContext& run, LoadSkillChoice choice);

}  // namespace agent::tools::skills
