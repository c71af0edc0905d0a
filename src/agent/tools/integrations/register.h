// The automation and integration tools of one run, made for the agent's
// build record. The assembly places each at its own position in the
// toolset, so the family offers one maker per tool. Made on the loop while
// the run is set up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/integrations/connectors.h"
#include "agent/tools/integrations/run_tool.h"
#include "mcp/transport.h"

namespace agent::tools::integrations {

using IntegrationToolPtr = std::shared_ptr<AgentTool>;

IntegrationToolPtr make_run_tool(RunToolContext context);
IntegrationToolPtr make_tool_search(std::shared_ptr<const ActionCatalog> catalog);
// For a chat with a project: every schedule created is the project's.
IntegrationToolPtr make_schedules(CardRun run, std::string project_id);

// Flows are kept per user; the session is the provenance of a create or an
// update.
IntegrationToolPtr make_flows(manager::WorkspaceManagerClient client, std::string user_id, std::string session_id);
// Over the run's integration providers (none: no tool).
IntegrationToolPtr make_get_trigger_schema(manager::WorkspaceManagerClient client, std::vector<std::string> providers);
IntegrationToolPtr make_search_connectors(manager::WorkspaceManagerClient client, std::string user_id,
                                          std::string project_id, std::shared_ptr<const ConnectorRunState> state);
IntegrationToolPtr make_suggest_connectors(CardRun run, bool onboarding);

// A server's "tools/call" over its shared transport, content turned into
// text by `render`.
McpCall mcp_call(::mcp::SharedTransport transport, ::mcp::ContentRenderer render);

}  // namespace agent::tools::integrations
