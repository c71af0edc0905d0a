#include "agent/tools/frame/tool_traits.h"

#include "base/utf8.h"

namespace agent::tools {
namespace {

using enum CallLock;
using enum FileUse;
using enum NameKind;
using enum Placeholders;

constexpr std::string_view kHostActionPrefix = "computer_";

constexpr ToolTraits kRows[] = {
    // Skills.
    {.name = "search_skills", .clearable = true, .always_kept = true},
    {.name = "load_skill", .lock = Exclusive, .internal_prefix = "__internal_", .unstored = true, .always_kept = true},
    // Integrations.
    {.name = "run_tool",
     .lock = Exclusive,
     .placeholders = KeptUnlessMcpProvider,
     .clearable = true,
     .paused_as = "run_tool"},
    {.name = "tool_search", .hidden = true, .clearable = true},
    {.name = "get_trigger_schema", .clearable = true},
    {.name = "search_connectors", .hidden = true},
    {.name = "suggest_connectors", .lock = Exclusive},
    {.name = "schedules", .lock = Exclusive},
    {.name = "flows", .lock = Exclusive},
    // Files and the shell.
    {.name = "read", .clearable = true, .always_kept = true},
    {.name = "write", .lock = Exclusive, .files = Writes, .writes_tree = true},
    {.name = "edit", .lock = Exclusive, .files = Writes, .writes_tree = true},
    {.name = "grep", .clearable = true},
    {.name = "find_files", .clearable = true},
    {.name = "list_dir", .clearable = true},
    {.name = "bash", .lock = Exclusive, .files = Runs, .clearable = true, .code_arguments = true, .writes_tree = true},
    // Collaboration.
    {.name = "todo", .in_slack = false, .checklist = true},
    {.name = "update_project_instructions", .lock = Exclusive},
    {.name = "suggest_action", .lock = Exclusive, .in_slack = false},
    {.name = "save_skill", .lock = Exclusive},
    {.name = "save_project_instructions", .lock = Exclusive},
    {.name = "ask", .lock = Exclusive, .paused_as = "ask"},
    {.name = "search_memory", .placeholders = Kept, .clearable = true},
    {.name = "workspace", .lock = Exclusive},
    {.name = "project_chat", .lock = Exclusive},
    {.name = "channels"},
    // Web, images, git, canvas.
    {.name = "webfetch", .clearable = true},
    {.name = "websearch", .clearable = true},
    {.name = "generate_image"},
    {.name = "git_project", .clearable = true},
    {.name = "canvas", .lock = Exclusive, .files = Writes},
    // Desktop.
    {.name = "chrome", .lock = Exclusive, .visual = true, .users_browser = true},
    {.name = "browser", .clearable = true, .visual = true},
    {.name = "computer", .lock = Exclusive, .clearable = true, .visual = true, .paused_as = "ask"},
    // Sub-agents.
    {.name = "dispatch_subagents", .lock = Exclusive, .placeholders = Kept},
    // Names of tools since renamed, still in stored histories.
    {.name = "search_facts", .kind = Retired, .clearable = true},
    {.name = "get_action_schema", .kind = Retired, .clearable = true},
    // The desktop host's actions whose results are pictures.
    {.name = "zoom", .kind = HostAction, .needs_vision = true, .vision_only_action = true},
    {.name = "screenshot", .kind = HostAction, .needs_vision = true},
    {.name = "get_desktop_state", .kind = HostAction, .needs_vision = true, .vision_only_action = true},
};

constexpr ToolTraits kUnknown{};

}  // namespace

std::span<const ToolTraits> tool_traits() { return kRows; }

const ToolTraits* find_tool_traits(std::string_view name) {
  for (const ToolTraits& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const ToolTraits& traits_of(std::string_view name) {
  const ToolTraits* row = find_tool_traits(name);
  return row != nullptr ? *row : kUnknown;
}

bool needs_vision(std::string_view name) {
  name = base::trim(name);
  if (name.starts_with(kHostActionPrefix)) name.remove_prefix(kHostActionPrefix.size());
  return traits_of(name).needs_vision;
}

bool vision_only_action(std::string_view action) {
  const ToolTraits& row = traits_of(base::trim(action));
  return row.kind == HostAction && row.vision_only_action;
}

std::vector<std::string> code_tool_names() {
  std::vector<std::string> names;
  for (const ToolTraits& row : kRows) {
    if (row.code_arguments) names.emplace_back(row.name);
  }
  return names;
}

}  // namespace agent::tools
