// dispatch_subagents: hands self-contained tasks to sub-agents of the kinds in
// specs.h. One call checks the whole batch first, then runs every child as a
// task of its own (writer kinds one at a time, first come first served, on
// the call's working-tree lock; read-only kinds alongside), waits for all of
// them and answers with one compact JSON array of results in the order the
// children were listed. A child's failure is an entry of the array, never a
// failure of the call.
//
// Lives on the loop; holds the gate exclusively for the whole batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/subagents/child_run.h"

namespace agent::tools::subagents {

inline constexpr uint64_t kDefaultMaxParallelism = 5;

struct SubagentInvocation {
  std::string name;
  std::optional<std::string> title;
  std::string prompt;
  static const Fields<SubagentInvocation>& fields();
};

struct DispatchSubagentsArgs {
  std::vector<SubagentInvocation> agents;
  static const Fields<DispatchSubagentsArgs>& fields();
};

// The runner configuration's three sub-agent settings; unset keeps the
// default cap and each kind's own limits.
struct SubagentLimits {
  std::optional<uint64_t> max_parallelism;
  std::optional<uint64_t> max_turns;
  std::optional<uint64_t> wall_clock_secs;
};

// The children of a checked batch, in list order; or the first refusal.
std::expected<std::vector<ChildRun>, ToolError> plan_batch(const std::vector<SubagentInvocation>& agents,
                                                           const SubagentLimits& limits);

// The compact JSON array of the results, in the given order.
std::string serialize_batch_results(const std::vector<SubagentResult>& results);

class DispatchSubagentsTool final : public TypedTool<DispatchSubagentsArgs> {
 public:
  DispatchSubagentsTool(std::shared_ptr<ChildRuns> runs, std::string parent_session_id, std::string parent_message_id,
                        SubagentLimits limits);

  std::string_view name() const override { return "dispatch_subagents"; }
  std::string_view description() const override { return description_; }
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(DispatchSubagentsArgs args, llm::ToolCallContext context) override;

 private:
  std::shared_ptr<ChildRuns> runs_;
  std::string parent_session_id_;
  std::string parent_message_id_;
  SubagentLimits limits_;
  std::string description_;
};

}  // namespace agent::tools::subagents
