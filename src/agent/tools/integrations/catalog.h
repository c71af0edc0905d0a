// The run's action catalog and connections as run_tool and tool_search see
// them: the catalog (provider -> its actions), the connections grouped by
// provider, the actions the connections disabled, the run_tool description
// and schema built from them, and the checks a call passes before anything
// runs. Every rejection is a text for the model that names the correction.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "proto/workspace_manager.h"

namespace agent::tools::integrations {

// Provider name -> its actions; providers in byte order.
using ActionCatalog = std::map<std::string, std::vector<proto::Action>>;
// Provider -> its connection ids, both in byte order.
using ProviderConnections = std::map<std::string, std::set<std::string>>;
// Trimmed provider -> the names of the actions whose ids its connections
// disabled.
using DisabledActions = std::map<std::string, std::set<std::string>>;

// Lists in texts for the model stop after this many entries ("… and N more").
inline constexpr size_t kListCap = 50;
// How many action names a provider's line shows.
inline constexpr size_t kMcpActionNames = 50;
inline constexpr size_t kIntegrationActionNames = 20;
// The budget of a missing-input text with the action's schema, in bytes.
inline constexpr size_t kMissingInputBudget = 2000;
inline constexpr std::string_view kInternalPrefix = "__internal_";

ProviderConnections connections_by_provider(const std::vector<proto::Connection>& connections);
// The connections name disabled actions by id (trimmed, per trimmed
// provider); the model names actions by name: the names of the `fetched`
// actions (before the disabled ones are left out) whose id is disabled.
DisabledActions disabled_actions(const std::vector<proto::Connection>& connections, const ActionCatalog& fetched);

base::Json build_run_tool_schema(const std::vector<proto::Connection>& connections, const ActionCatalog& catalog);
// "Connected:\n" and one line per provider (or "(none)").
std::string build_run_tool_description(const std::vector<proto::Connection>& connections, const ActionCatalog& catalog);
// The head, the provider list and the note on <<kind::id>> tokens.
std::string run_tool_description(const std::vector<proto::Connection>& connections, const ActionCatalog& catalog);

// The items joined by `separator`, the first kListCap of them, then
// "… and N more" for the rest.
std::string join_capped(const std::vector<std::string>& items, std::string_view separator);

bool allows_null(const base::Json& schema);
std::vector<std::string> missing_required_inputs(const proto::Action& action, const base::Json& input);

std::string format_connection_allowlist(const ProviderConnections& connections);
// None when the provider holds the connection id; else the correction text.
std::optional<std::string> validate_run_tool_connection(std::string_view provider, std::string_view connection_id,
                                                        const ProviderConnections& connections);

// Texts compared without regard to ASCII case.
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace agent::tools::integrations
