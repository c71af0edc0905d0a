// The automation and integration tools of one run, made for the agent's
// build record. The assembly places each at its own position in the
// toolset, so the family offers one maker per tool. Made on the loop while
// the run is set up.
#pragma once

#include <memory>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/integrations/run_tool.h"
#include "mcp/transport.h"

namespace agent::tools::integrations {

using IntegrationToolPtr = std::shared_ptr<AgentTool>;

IntegrationToolPtr make_run_tool(RunToolContext context);
IntegrationToolPtr make_tool_search(std::shared_ptr<const ActionCatalog> catalog);
// For a chat with a project: every schedule created is the project's.
IntegrationToolPtr make_schedules(CardRun run, std::string project_id);

// A server's "tools/call" over its shared transport, content turned into
// text by `render`.
McpCall mcp_call(::mcp::SharedTransport transport, ::mcp::ContentRenderer render);

}  // namespace agent::tools::integrations
