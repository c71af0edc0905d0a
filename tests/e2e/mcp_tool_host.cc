// A test host of the end-to-end suite: the agent process exactly as shipped,
// whose runs also offer one test-only tool, "call_mcp_tool", that calls a
// tool of one of the run's connected MCP servers over the run's own
// connection, the way run_tool's MCP road does (run_tool itself is not part
// of this build). Built only with the tests.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/tool_media/hybrid.h"
#include "base/json.h"
#include "llm/tool.h"
#include "main/process_main.h"
#include "mcp/external.h"
#include "runner/agent_runner.h"

namespace {

class CallMcpTool final : public llm::Tool {
 public:
  explicit CallMcpTool(std::vector<mcp::ConnectedMcpServer> servers) : servers_(std::move(servers)) {
    definition_.name = "call_mcp_tool";
    definition_.description = "Calls a tool of a connected MCP server.";
    definition_.parameters = base::Json::parse(
        R"({"type":"object","properties":{"server":{"type":"string"},"name":{"type":"string"},"arguments":{"type":"object"}}})");
  }

  const llm::ToolDefinition& definition() const override { return definition_; }
  bool parallel_safe() const override { return false; }

  runtime::Task<llm::ToolOutput> call(std::string arguments, llm::ToolCallContext) override {
    auto args = base::parse_strict(arguments);
    if (!args || !args->is_object()) co_return llm::ToolOutput::error("call_mcp_tool: arguments are not an object");
    const std::string server = args->value("server", "");
    for (const auto& s : servers_) {
      if (s.name != server) continue;
      base::Json tool_arguments = args->contains("arguments") ? (*args)["arguments"] : base::Json::object();
      auto result = co_await s.transport->call_tool(args->value("name", ""), std::move(tool_arguments),
                                                    agent::tool_media::mcp_content_to_tool_text);
      if (!result) co_return llm::ToolOutput::error(result.error().display());
      if (result->is_error) co_return llm::ToolOutput::error(result->text);
      co_return llm::ToolOutput::text(result->text);
    }
    co_return llm::ToolOutput::error("call_mcp_tool: no connected server " + server);
  }

 private:
  llm::ToolDefinition definition_;
  std::vector<mcp::ConnectedMcpServer> servers_;
};

void add_call_mcp_tool(runner::AgentRunner& runner) {
  runner.set_run_starter([start_run = runner::stream_run_starter(runner.client())](runner::RunStart start) {
    start.agent.tools.push_back(std::make_shared<CallMcpTool>(start.mcp_servers));
    return start_run(std::move(start));
  });
}

}  // namespace

int main() { return stdin_agent::run_agent_process(add_call_mcp_tool); }
