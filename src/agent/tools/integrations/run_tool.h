// run_tool: the one tool through which the agent runs an action of the
// workspace's connected integrations (executed by the manager through
// RunAction, which may run it, refuse it or hold it for approval) or a tool
// of a connected MCP server (approved through AuthorizeMcpTool, then called
// over the run's transport). A held call pauses the run through the
// card-and-pause protocol. Approval gates fail closed: an approval check the
// manager does not implement refuses the call; the model's waiver is only a
// hint, and a "paused" or "denied" answer is always obeyed.
//
// Built once per run and immutable; lives on the loop, holds the gate
// exclusively for a whole call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"
#include "agent/tools/integrations/catalog.h"
#include "base/json.h"
#include "manager/client.h"
#include "mcp/tool_result.h"

namespace agent::tools::integrations {

inline constexpr std::string_view kRunToolCheckpointWarning = "failed to write run_tool pause checkpoint";
inline constexpr std::string_view kMcpCheckpointWarning = "failed to write mcp approval pause checkpoint";
inline constexpr std::string_view kCheckpointKindRunTool = "run_tool";
inline constexpr std::string_view kWaitingApproval = "waiting_approval";

// One MCP server's "tools/call": the tool name and its arguments, answered
// with the server's text and error flag, or the transport's failure text.
using McpCall = std::function<runtime::Task<base::Result<::mcp::ToolCallResult>>(std::string, base::Json)>;

// Read leniently: each field is taken only when its value has the accepted
// type; arguments that are neither an object nor an array (the fields'
// values in this order) leave every field absent. Only an array longer than
// the five fields is refused.
struct RunToolArgs {
  std::string provider;
  std::string name;
  std::string connection_id;
  base::Json input;  // null when absent
  std::optional<bool> needs_approval;
  static std::expected<RunToolArgs, std::string> read(const base::Json& arguments);
};

struct RunToolContext {
  CardRun run;  // client, run ids, checkpoint store
  std::vector<proto::Connection> connections;
  std::shared_ptr<const ActionCatalog> catalog;
  // "mcp_<server>" -> its call, one per connected server.
  std::map<std::string, McpCall> mcp;
  // The actions the connections disabled, which the catalog leaves out.
  DisabledActions disabled;
};

// Not a TypedTool: its reader takes arguments of any JSON kind.
class RunTool final : public AgentTool {
 public:
  explicit RunTool(RunToolContext context);
  std::string_view name() const override { return "run_tool"; }
  std::string_view description() const override { return description_; }
  bool parallel_safe() const override { return false; }
  base::Json parameters() const override { return schema_; }
  std::expected<std::any, std::string> read_record(const base::Json& arguments) const override {
    auto args = RunToolArgs::read(arguments);
    if (!args) return std::unexpected(std::move(args.error()));
    return std::any(std::move(*args));
  }
  runtime::Task<ToolResult> call_record(std::any record, llm::ToolCallContext context) override {
    return call(std::any_cast<RunToolArgs>(std::move(record)), std::move(context));
  }
  runtime::Task<ToolResult> call(RunToolArgs args, llm::ToolCallContext context);

  bool is_known_provider(const std::string& name) const;
  // None when the action may run; else the correction for the model.
  std::optional<std::string> check_action(const std::string& provider, const std::string& name,
                                          const base::Json& input) const;

 private:
  runtime::Task<ToolResult> call_integration(std::string provider, std::string name, std::string connection_id,
                                             base::Json input, bool waived);
  runtime::Task<ToolResult> call_mcp(std::string provider, std::string name, base::Json input, bool waived);
  runtime::Task<ToolResult> pause(std::string tool_call_id, std::string arguments, std::string_view warning,
                                  std::string_view failure_prefix);

  CardRun run_;
  std::string description_;
  base::Json schema_;
  std::shared_ptr<const ActionCatalog> catalog_;
  std::map<std::string, McpCall> mcp_;
  ProviderConnections connections_;
  DisabledActions disabled_;
};

}  // namespace agent::tools::integrations
