// The sub-agent family's maker: dispatch_subagents, whose children the
// given runner starts under the run's session and assistant message. Made
// on the loop while a parent run is set up (a child gets none).
#pragma once

#include <memory>

#include "agent/tools/frame/run_context.h"
#include "agent/tools/subagents/child_run.h"
#include "agent/tools/subagents/dispatch_subagents.h"

namespace agent::tools::subagents {

struct SubagentsChoice {
  std::shared_ptr<ChildRuns> runs;  // none: no tool
  SubagentLimits limits;
};

ToolList make_subagent_tools(const RunContext& run, SubagentsChoice choice);

}  // namespace agent::tools::subagents
