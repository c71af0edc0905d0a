#include "agent/tools/desktop/register.h"

#include <utility>

#include "agent/tools/desktop/chrome.h"

namespace agent::tools::desktop {

ToolList make_desktop_tools(const RunContext& run, DesktopChoice choice) {
  ToolList tools;
  if (choice.chrome && !run.restricted) {
    tools.push_back(std::make_shared<ChromeTool>(run.client, run.ids.session_id, run.ids.assistant_message_id,
                                                 std::move(choice.media)));
  }
  return tools;
}

}  // namespace agent::tools::desktop
