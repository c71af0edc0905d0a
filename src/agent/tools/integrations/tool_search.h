// tool_search: the lookup companion of run_tool. Over the run's action
// catalog only (no RPC): `select` renders exact actions with their inputs
// and return type, `query` ranks actions by keywords and renders the best,
// `provider` alone lists a provider's action names.
//
// The rendering functions are pure; the tool lives on the loop, holds the
// gate shared and keeps no state beyond the shared, read-only catalog.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/integrations/catalog.h"

namespace agent::tools::integrations {

inline constexpr size_t kMaxSelect = 20;
inline constexpr size_t kResponseBudget = 24576;
inline constexpr size_t kReturnsDepth = 6;
inline constexpr size_t kReturnsCap = 6000;

struct ActionRefArgs {
  std::string provider;
  std::string name;
  // The schema's "provider" choices are the catalog's, set by the tool.
  static const Fields<ActionRefArgs>& fields();
};

// `select` may be absent (empty); each entry needs both texts.
struct ToolSearchArgs {
  std::vector<ActionRefArgs> select;
  std::optional<std::string> query;
  std::optional<std::string> provider;
  static const Fields<ToolSearchArgs>& fields();
};

struct ActionRequest {
  std::string provider;
  std::string name;
};

// Lower-cased provider -> lower-cased action name -> the action.
using RequestedProviders = std::map<std::string, std::map<std::string, const proto::Action*>>;

std::vector<std::string> words(std::string_view text);
std::expected<std::vector<ActionRequest>, ToolError> normalize_requests(const std::vector<ActionRefArgs>& select);
RequestedProviders by_provider(const ActionCatalog& catalog, const std::vector<ActionRequest>& requests);
std::string render_action(const proto::Action& action);
std::vector<std::string> suggest_names(const RequestedProviders& map, std::string_view provider, std::string_view name);
std::string render_response(const std::vector<ActionRequest>& requests, const RequestedProviders& map,
                            const std::vector<std::string>& connected);
std::string render_query(std::string_view query, const ActionCatalog& catalog,
                         const std::vector<std::string>& connected, const std::optional<std::string>& filter);
// The ranked matches (at most 10) among the candidates.
std::vector<const proto::Action*> search(const std::vector<const proto::Action*>& candidates,
                                         const std::vector<std::string>& query_words);

class ToolSearchTool final : public TypedTool<ToolSearchArgs> {
 public:
  explicit ToolSearchTool(std::shared_ptr<const ActionCatalog> catalog) : catalog_(std::move(catalog)) {}
  std::string_view name() const override { return "tool_search"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  llm::SharedSchema shared_schema() const override;
  runtime::Task<ToolResult> call(ToolSearchArgs args, llm::ToolCallContext context) override;

 private:
  std::shared_ptr<const ActionCatalog> catalog_;
};

}  // namespace agent::tools::integrations
