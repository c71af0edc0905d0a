#include "agent/tools/integrations/register.h"

#include "agent/tools/integrations/schedules.h"
#include "agent/tools/integrations/tool_search.h"

namespace agent::tools::integrations {

IntegrationToolPtr make_run_tool(RunToolContext context) { return std::make_shared<RunTool>(std::move(context)); }

IntegrationToolPtr make_tool_search(std::shared_ptr<const ActionCatalog> catalog) {
  return std::make_shared<ToolSearchTool>(std::move(catalog));
}

IntegrationToolPtr make_schedules(CardRun run, std::string project_id) {
  return std::make_shared<SchedulesTool>(std::move(run), std::move(project_id));
}

McpCall mcp_call(::mcp::SharedTransport transport, ::mcp::ContentRenderer render) {
  return [transport = std::move(transport), render = std::move(render)](
             std::string name, base::Json arguments) -> runtime::Task<base::Result<::mcp::ToolCallResult>> {
    auto calling = transport->call_tool(std::move(name), std::move(arguments), render);
    co_return co_await std::move(calling);
  };
}

}  // namespace agent::tools::integrations
