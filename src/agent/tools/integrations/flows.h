// flows: builds and edits the workspace's automation flows from the chat.
// Four operations over the manager: the flow catalog, a test run of a
// read-only MCP tool as a poll trigger, a new flow from graph ops, and graph
// ops applied to an existing draft. The ops are forwarded as JSON text; the
// manager applies and validates them. The embedded skill __internal_flows
// teaches the model the ops and node configs.
//
// The helpers are pure; the tool keeps no state, lives on the loop and holds
// the gate exclusively for a whole call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "base/error.h"
#include "base/json.h"
#include "manager/client.h"
#include "proto/workspace_manager.h"
#include "skills/skill.h"

namespace agent::tools::integrations {

inline constexpr std::string_view kOpsRequired =
    "ops is required: a non-empty array of graph ops (see load_skill __internal_flows)";

struct FlowsArgs {
  std::string action;
  std::optional<std::string> display_name;
  std::optional<std::string> flow_id;
  std::optional<base::Json> ops;
  std::optional<std::vector<std::string>> providers;
  std::optional<std::string> provider;
  std::optional<std::string> tool;
  std::optional<std::string> connection_id;
  std::optional<base::Json> input;
  std::optional<std::string> records;
  std::optional<std::vector<std::string>> id;
  static const Fields<FlowsArgs>& fields();
};

// "{name} is required" unless the value has more than white space.
std::expected<void, ToolError> require_nonempty(std::string_view name, const std::optional<std::string>& value);
// Absent: empty; a string: its content; anything else: compact JSON.
std::string input_json(const std::optional<base::Json>& input);
// A non-blank string untouched, a non-empty array as compact JSON; else the
// ops-required error.
std::expected<std::string, ToolError> ops_json(const std::optional<base::Json>& ops);
// A time-out may have saved: the model is told to check before retrying.
ToolError map_flow_rpc_error(std::string_view action, const base::Error& error);
// The result text of a create or an update.
std::string format_flow_tool_result(std::string_view header, const proto::FlowToolResult& result);

// A copy of the embedded skill __internal_flows ("internal://flows").
::skills::Skill flows_skill();

class FlowsTool final : public TypedTool<FlowsArgs> {
 public:
  // `user_id` is the user the run serves: the manager keeps flows per user.
  FlowsTool(manager::WorkspaceManagerClient client, std::string user_id, std::string session_id)
      : client_(std::move(client)), user_id_(std::move(user_id)), session_id_(std::move(session_id)) {}
  std::string_view name() const override { return "flows"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(FlowsArgs args, llm::ToolCallContext context) override;

 private:
  runtime::Task<ToolResult> catalog(FlowsArgs args);
  runtime::Task<ToolResult> test_trigger(FlowsArgs args);
  runtime::Task<ToolResult> create(FlowsArgs args);
  runtime::Task<ToolResult> update(FlowsArgs args);

  manager::WorkspaceManagerClient client_;
  std::string user_id_;
  std::string session_id_;
};

}  // namespace agent::tools::integrations
