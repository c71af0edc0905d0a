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

namespace {

// A stored tool call's name: {"tool_name": "..."} (other keys skipped) or
// ["..."]; a repeated or missing name does not read.
std::optional<std::string> stored_tool_name(std::string_view content) {
  auto row = base::parse_strict_known(content, {"tool_name"});
  if (!row) return std::nullopt;
  if (row->is_object()) return base::get_string(*row, "tool_name");
  if (row->is_array() && row->size() == 1 && (*row)[0].is_string()) return (*row)[0].get<std::string>();
  return std::nullopt;
}

}  // namespace

bool session_requests_chrome(std::span<const session::SessionMessage> messages) {
  for (const session::SessionMessage& m : messages) {
    if (m.role == session::MessageRole::User) {
      if (m.content.find("<<chrome>>") != std::string::npos || m.content.find("<<chrome_tab:") != std::string::npos) {
        return true;
      }
    } else if (m.role == session::MessageRole::ToolCall) {
      if (stored_tool_name(m.content) == "chrome") return true;
    }
  }
  return false;
}

}  // namespace runner
