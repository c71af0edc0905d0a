/*
 * Decides whether a run gets the chrome, browser and computer tools, and builds them. Each maker
 * returns a list with one tool or none, so the caller can join the lists without special cases.
 * The computer maker does the most: it turns the host's listing into action names, filters them by
 * allow-list and vision, and falls back to the host's catalog.
 */
#include "agent/tools/desktop/register.h"

#include <map>
#include <utility>

#include "agent/tools/desktop/chrome.h"
#include "agent/tools/frame/gate.h"
#include "agent/tools/frame/tool_traits.h"
#include "base/utf8.h"

namespace agent::tools::desktop {
namespace {

bool usable_action(const ComputerHost& host, const std::string& action, bool vision) {
  if (base::trim(action).empty() || !host.is_allowed(std::string(base::trim(action)))) return false;
  return vision || !vision_only_action(action);
}

std::vector<std::string> catalog_actions(const ComputerHost& host, bool vision) {
  std::vector<std::string> actions;
  for (const std::string& action : host.catalog_actions()) {
    if (usable_action(host, action, vision)) actions.push_back(action);
  }
  return actions;
}

}  // namespace

ToolList make_desktop_tools(const RunContext& run, DesktopChoice choice) {
  ToolList tools;
  if (choice.chrome && !run.restricted) {
    tools.push_back(std::make_shared<ChromeTool>(run.client, run.ids.session_id, run.ids.assistant_message_id,
                                                 std::move(choice.media)));
  }
  return tools;
}

ToolList make_browser_tools(BrowserSurface surface) {
  ToolList tools;
  if (surface.host) tools.push_back(surface.host->dispatcher(surface.vision, std::move(surface.root)));
  return tools;
}

ToolList make_computer_tools(ComputerSurface surface) {
  ToolList tools;
  if (!surface.host) return tools;
  const ComputerHost& host = *surface.host;
  std::map<std::string, std::string> signatures;
  std::vector<std::string> actions;
  if (surface.listing) {
    for (const ListedTool& tool : *surface.listing) {
      const std::string key = computer_action_key(tool.name);
      // Signatures are recorded before the filter, so the map may also hold actions that are not
      // offered. When two names reduce to the same key, the later signature wins.
      if (tool.arg_signature) signatures[key] = *tool.arg_signature;
      if (usable_action(host, key, surface.vision)) actions.push_back(key);
    }
  }
  // The catalog passes through the same filter, so the list can still be empty afterwards; the
  // dispatcher is built even then.
  if (actions.empty()) actions = catalog_actions(host, surface.vision);
  tools.push_back(std::make_shared<DynamicToolEntry>(
      surface.host->dispatcher(surface.vision, std::move(actions), std::move(signatures))));
  return tools;
}

}  // namespace agent::tools::desktop
