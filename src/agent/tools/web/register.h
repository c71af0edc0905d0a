// The web family's maker: webfetch and websearch, both served by the
// manager under the run's chat session. Made on the loop while a run (or a
// sub-agent child) is set up.
#pragma once

#include "agent/tools/frame/run_context.h"

namespace agent::tools::web {

ToolList make_web_tools(const RunContext& run);

}  // namespace agent::tools::web
