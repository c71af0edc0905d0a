/*
 * Turns a runner into a one-tool list bound to the run's session and assistant message; with no
 * runner the list stays empty.
 */
#include "agent/tools/subagents/register.h"

#include <utility>

namespace agent::tools::subagents {

ToolList make_subagent_tools(const RunContext& run, SubagentsChoice choice) {
  ToolList tools;
  if (choice.runs) {
    tools.push_back(std::make_shared<DispatchSubagentsTool>(std::move(choice.runs), run.ids.session_id,
                                                            run.ids.assistant_message_id, choice.limits));
  }
  return tools;
}

}  // namespace agent::tools::subagents
