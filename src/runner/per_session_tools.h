// The tools bound to one chat session and its assistant message, for an
// agent assembled outside the parent run's own path (a sub-agent child),
// made by the same family makers as a run's: search_memory, webfetch,
// websearch, generate_image and a load_skill that records its markers on
// that session.
//
// A plain function on the caller's task; it does not fail.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/run_context.h"
#include "agent/tools/skills/load_skill.h"
#include "manager/client.h"
#include "sandbox/sandbox.h"
#include "session/session.h"
#include "skills/skill.h"

namespace runner {

struct PerSessionTools {
  agent::tools::ToolList tools;  // search_memory, webfetch, websearch, generate_image
  std::shared_ptr<agent::tools::skills::LoadSkillTool> load_skill;
};

struct PerSessionInputs {
  manager::WorkspaceManagerClient client;                      // each tool keeps its own copy (one channel, one token)
  std::shared_ptr<const std::vector<skills::Skill>> skills;    // none: no skills
  std::shared_ptr<agent::tools::skills::LoadedSkills> loaded;  // shared across the tools built from it
  std::string session_id;
  std::string message_id;
  std::string project_id;                        // empty: the chat has no project (search_memory's scope)
  std::filesystem::path dir;                     // the run's working directory: where images are staged
  sandbox::Sandbox sandbox{true, std::nullopt};  // skill scripts run in it
  std::map<std::string, std::string> catalog_versions;
};

PerSessionTools build_per_session_tools(PerSessionInputs inputs);

}  // namespace runner
