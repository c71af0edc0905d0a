// The computer-use host's "tools/list" result as the agent offers it: only
// the tools the embedded catalog allows, under their model-facing names,
// schemas steered towards element tokens, the system-browser tools noted,
// and the agent's own `wait`, which never reaches the host, added last.
//
// Pure functions over JSON values; safe from any thread.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/tool_info.h"

namespace computer_use {

// The tools of a "tools/list" result, or "tools/list missing tools array".
base::Result<std::vector<mcp::McpToolInfo>> listed_host_tools(const base::Json& result);

// The agent-local wait tool as the model sees it.
mcp::McpToolInfo local_wait_tool();

}  // namespace computer_use
