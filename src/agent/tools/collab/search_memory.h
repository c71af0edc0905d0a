// search_memory: what the workspace remembers from past conversations
// (decisions, preferences, people, teams, projects), looked up with one
// SearchFacts request for the run's session and shown as a numbered list.
// Never writes to the memory. Holds the gate shared; no state.
#pragma once

#include <optional>
#include <string>

#include "agent/tools/frame/agent_tool.h"
#include "manager/client.h"

namespace agent::tools::collab {

struct SearchFactsArgs {
  std::string query;
  std::optional<int32_t> limit;
  static const Fields<SearchFactsArgs>& fields();
};

// "{n}. {fact}" per result, " (score: {score:.4})" when scored; "No
// memories found." for none.
std::string format_facts(const proto::SearchFactsResponse& response);

class SearchFactsTool final : public TypedTool<SearchFactsArgs> {
 public:
  SearchFactsTool(manager::WorkspaceManagerClient client, std::string session_id)
      : client_(std::move(client)), session_id_(std::move(session_id)) {}
  std::string_view name() const override { return "search_memory"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(SearchFactsArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::string session_id_;
};

}  // namespace agent::tools::collab
