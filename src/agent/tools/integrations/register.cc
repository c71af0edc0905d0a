/*
 * Decides which integration tools a run offers and builds them in list order.
 * make_integration_tools reads the run's context and the connections outcome, then calls the small
 * makers, which move their arguments into shared tool objects. Catalog pointers are copied,
 * because several tools hold the same catalog. The connections, MCP calls and disabled actions are
 * moved out of the choice only for run_tool, which is therefore built last.
 */
#include "agent/tools/integrations/register.h"

#include "agent/tools/integrations/flows.h"
#include "agent/tools/integrations/schedules.h"
#include "agent/tools/integrations/tool_search.h"
#include "agent/tools/integrations/trigger_schema.h"

namespace agent::tools::integrations {

IntegrationToolPtr make_run_tool(RunToolContext context) { return std::make_shared<RunTool>(std::move(context)); }

IntegrationToolPtr make_tool_search(std::shared_ptr<const ActionCatalog> catalog) {
  return std::make_shared<ToolSearchTool>(std::move(catalog));
}

IntegrationToolPtr make_schedules(CardRun run, std::string project_id) {
  return std::make_shared<SchedulesTool>(std::move(run), std::move(project_id));
}

IntegrationToolPtr make_flows(manager::WorkspaceManagerClient client, std::string user_id, std::string session_id) {
  return std::make_shared<FlowsTool>(std::move(client), std::move(user_id), std::move(session_id));
}

IntegrationToolPtr make_get_trigger_schema(manager::WorkspaceManagerClient client, std::vector<std::string> providers) {
  if (providers.empty()) return nullptr;
  return std::make_shared<GetTriggerSchemaTool>(std::move(client), std::move(providers));
}

IntegrationToolPtr make_search_connectors(manager::WorkspaceManagerClient client, std::string user_id,
                                          std::string project_id, std::shared_ptr<const ConnectorRunState> state) {
  return std::make_shared<SearchConnectorsTool>(std::move(client), std::move(user_id), std::move(project_id),
                                                std::move(state));
}

IntegrationToolPtr make_suggest_connectors(CardRun run, bool onboarding) {
  return std::make_shared<SuggestConnectorsTool>(std::move(run),
                                                 onboarding ? kOnboardingMaxSuggestions : kMaxSuggestions);
}

McpCall mcp_call(::mcp::SharedTransport transport, ::mcp::ContentRenderer render) {
  // The captures live in the closure and not in the coroutine's frame, so the returned McpCall has
  // to outlive each task it starts. RunTool ensures this by keeping the calls in its mcp_ map. The
  // name and arguments are by-value parameters, so the frame owns those.
  return [transport = std::move(transport), render = std::move(render)](
             std::string name, base::Json arguments) -> runtime::Task<base::Result<::mcp::ToolCallResult>> {
    auto calling = transport->call_tool(std::move(name), std::move(arguments), render);
    co_return co_await std::move(calling);
  };
}

ToolList make_integration_tools(const RunContext& run, IntegrationsChoice choice) {
  ToolList tools;
  if (choice.action_catalog) tools.push_back(make_tool_search(choice.action_catalog));
  // The position matters: a tool pushed above this line also reaches restricted runs.
  if (run.restricted) return tools;
  if (run.has_project()) tools.push_back(make_schedules(run.card_run(), run.project_text()));
  if (choice.flows) tools.push_back(make_flows(run.client, run.user_id, run.ids.session_id));
  if (choice.integration_actions) {
    if (choice.flows) {
      std::vector<std::string> providers;
      for (const auto& [provider, actions] : *choice.integration_actions) providers.push_back(provider);
      tools.push_back(make_get_trigger_schema(run.client, std::move(providers)));
    }
    if (run.interactive) {
      auto state = std::make_shared<const ConnectorRunState>(choice.integration_actions.get(), choice.mcp_connected,
                                                             choice.mcp_unavailable);
      tools.push_back(make_search_connectors(run.client, run.user_id, run.project_text(), std::move(state)));
      tools.push_back(make_suggest_connectors(run.card_run(), run.onboarding));
    }
  }
  // Without the integrations (their fetch failed) a connected MCP server
  // is still called through run_tool.
  if (!choice.integration_actions && choice.mcp.empty()) return tools;
  // RunTool dereferences its catalog while it is constructed, so a missing one is replaced by an
  // empty catalog and never passed as null. A run with one connected MCP server and no action
  // catalog takes this path. The moves empty fields of the choice, so code that reads them belongs
  // above.
  RunToolContext context{run.card_run(), std::move(choice.integrations),
                         choice.action_catalog ? choice.action_catalog : std::make_shared<const ActionCatalog>(),
                         std::move(choice.mcp), std::move(choice.disabled_actions)};
  tools.push_back(make_run_tool(std::move(context)));
  return tools;
}

}  // namespace agent::tools::integrations
