// search_connectors and suggest_connectors: how the agent reaches apps the
// run has no tools for. The search asks the manager which integrations and
// MCP servers of the workspace match some keywords and tells, for each, how
// it stands in this run (ConnectorRunState); the suggestion shows the user a
// card offering to turn some on and pauses the run until they answer. Only
// the user's click connects anything.
//
// ConnectorRunState is built once per run and immutable, shared read-only by
// both tools. The tools live on the loop: the search holds the gate shared,
// the suggestion exclusively for its whole card exchange.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"
#include "agent/tools/integrations/catalog.h"
#include "manager/client.h"
#include "proto/workspace_manager.h"

namespace agent::tools::integrations {

inline constexpr size_t kMaxSuggestions = 3;
inline constexpr size_t kOnboardingMaxSuggestions = 10;
inline constexpr size_t kMaxReasonChars = 200;

class ConnectorRunState {
 public:
  // "integration:{key}" for every catalog key, "mcp:{name}" for every
  // connected server; "mcp:{name}" for every server the run could not use.
  ConnectorRunState(const ActionCatalog* catalog, const std::vector<std::string>& connected_mcp,
                    const std::vector<std::string>& unavailable_mcp);
  // "connected", "needs_reconnect", "off_in_project" or "not_connected".
  std::string_view status(const proto::ConnectorMatch& match) const;

 private:
  std::set<std::string, std::less<>> connected_;
  std::set<std::string, std::less<>> reconnect_;
};

// "No matching integrations or MCP servers." or the compact JSON array of
// {id, name, description, status}, the off-in-project ones last.
std::string render_matches(const std::vector<proto::ConnectorMatch>& matches, const ConnectorRunState& state);

struct SearchConnectorsArgs {
  std::vector<std::string> keywords;
  static const Fields<SearchConnectorsArgs>& fields();
};

// The schema's "maxItems" of `ids` is the tool's limit, set by the tool.
struct SuggestConnectorsArgs {
  std::vector<std::string> ids;
  std::string reason;
  static const Fields<SuggestConnectorsArgs>& fields();
};

struct Suggestion {
  std::vector<std::string> ids;  // distinct, trimmed, in the given order
  std::string reason;            // trimmed
};
// The checked suggestion, or the correction for the model.
std::expected<Suggestion, ToolError> validate_suggestion(const SuggestConnectorsArgs& args, size_t limit);

class SearchConnectorsTool final : public TypedTool<SearchConnectorsArgs> {
 public:
  SearchConnectorsTool(manager::WorkspaceManagerClient client, std::string user_id, std::string project_id,
                       std::shared_ptr<const ConnectorRunState> state)
      : client_(std::move(client)),
        user_id_(std::move(user_id)),
        project_id_(std::move(project_id)),
        state_(std::move(state)) {}
  std::string_view name() const override { return "search_connectors"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  runtime::Task<ToolResult> call(SearchConnectorsArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::string user_id_;
  std::string project_id_;
  std::shared_ptr<const ConnectorRunState> state_;
};

class SuggestConnectorsTool final : public TypedTool<SuggestConnectorsArgs> {
 public:
  // `max_suggestions`: kOnboardingMaxSuggestions in an onboarding session,
  // else kMaxSuggestions; it also picks the description's wording.
  SuggestConnectorsTool(CardRun run, size_t max_suggestions)
      : run_(std::move(run)), max_suggestions_(max_suggestions) {}
  std::string_view name() const override { return "suggest_connectors"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  llm::SharedSchema shared_schema() const override;
  runtime::Task<ToolResult> call(SuggestConnectorsArgs args, llm::ToolCallContext context) override;

 private:
  CardRun run_;
  size_t max_suggestions_;
};

}  // namespace agent::tools::integrations
