// get_trigger_schema: the input schema (filters, poll parameters) and the
// output schema (event payload) of integration event triggers, looked up in
// the manager's catalog with one GetTriggers call per distinct provider. A
// lookup only: nothing is subscribed or run. Triggers of MCP providers are
// not served here; the texts send the model to the flows tool's test run.
//
// The helpers are pure; the tool keeps no state beyond the run's provider
// names, lives on the loop and holds the gate shared.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "base/json.h"
#include "manager/client.h"

namespace agent::tools::integrations {

inline constexpr size_t kMaxTriggers = 20;
// How many of a provider's event ids a miss lists.
inline constexpr size_t kMissIdsShown = 20;
// Schemas nested deeper than this are passed on as their text.
inline constexpr size_t kTriggerSchemaDepth = 64;

struct TriggerRefArgs {
  std::string provider;
  std::string name;
  // The schema's "provider" choices are the run's providers, set by the tool.
  static const Fields<TriggerRefArgs>& fields();
};

struct GetTriggerSchemaArgs {
  std::vector<TriggerRefArgs> triggers;
  static const Fields<GetTriggerSchemaArgs>& fields();
};

// Empty bytes: {}; JSON: its value; anything else: the text as a string.
base::Json parse_schema_bytes(std::string_view bytes);

// Lower-cased provider -> its lower-cased event ids.
using KnownTriggerIds = std::map<std::string, std::set<std::string>>;
// "trigger(s) not found:\n" and one line per miss, as the model wrote it.
std::string trigger_miss_message(const std::vector<TriggerRefArgs>& misses, const KnownTriggerIds& known);

class GetTriggerSchemaTool final : public TypedTool<GetTriggerSchemaArgs> {
 public:
  // `providers`: the run's integration providers, the schema's choices.
  GetTriggerSchemaTool(manager::WorkspaceManagerClient client, std::vector<std::string> providers)
      : client_(std::move(client)), providers_(std::move(providers)) {}
  std::string_view name() const override { return "get_trigger_schema"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return true; }
  llm::SharedSchema shared_schema() const override;
  runtime::Task<ToolResult> call(GetTriggerSchemaArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::vector<std::string> providers_;
};

}  // namespace agent::tools::integrations
