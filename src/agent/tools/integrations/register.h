// The automation and integration tools of one run: run_tool, tool_search,
// the trigger schemas, the connector tools, schedules and flows. The
// family's maker gives those the run can have; the assembly places each at
// its own position in the toolset. Made on the loop while the run is set up.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/run_context.h"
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

// What the run's connections phase brought.
struct IntegrationsChoice {
  std::shared_ptr<const ActionCatalog> action_catalog;  // tool_search over it, when present
  // The user's integrations and their visible actions; none: no set-up, so
  // no trigger schemas or connector tools, and run_tool only for the
  // connected MCP servers.
  std::shared_ptr<const ActionCatalog> integration_actions;
  std::vector<proto::Connection> integrations;
  // Trimmed provider -> the names of the actions its connections disabled.
  std::map<std::string, std::set<std::string>> disabled_actions;
  std::map<std::string, McpCall> mcp;  // "mcp_<server>" -> its call, one per connected server
  std::vector<std::string> mcp_connected;
  std::vector<std::string> mcp_unavailable;
  bool flows = false;  // flows and the trigger schemas
};

// tool_search with a catalog; a restricted run gets none of the others.
// Schedules need the chat's project, the connector tools a person who can
// answer.
ToolList make_integration_tools(const RunContext& run, IntegrationsChoice choice);

}  // namespace agent::tools::integrations
