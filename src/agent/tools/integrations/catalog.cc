/*
 * Turns the connections and the action catalog into what the model reads about run_tool, and
 * checks the model's calls against the same data. Connections are first grouped by trimmed
 * provider, and that grouping feeds the description, the schema and the connection check.
 * Description and schema take their providers from one union, so the names in the enum are those
 * that start the lines. Sets, maps and sorted names keep the output the same whatever order the
 * connections arrive in, except that the first matching connection supplies a label.
 */
#include "agent/tools/integrations/catalog.h"

#include <algorithm>

#include "agent/tools/integrations/schema_render.h"
#include "base/utf8.h"

namespace agent::tools::integrations {
namespace {

constexpr std::string_view kDescriptionHead =
    "Run one action of a connected integration or MCP server (`mcp_<server>`).\nBefore calling, get the action's "
    "inputs with `tool_search` — `select` every action you are about to use in one call, or `query` by keywords "
    "(with `provider`) when you don't know the name — unless they are already in this conversation. Do not guess "
    "input keys.\nIntegrations need a `connection_id` from their line below; MCP servers take none. `provider` is "
    "the bare name that starts the line.\n\n";
// Starts with its own blank line because build_run_tool_description trims the end of the provider
// list.
constexpr std::string_view kDescriptionTail =
    "\n\n`<<kind::id>>` tokens in `input` are replaced with the real values when the action runs; results come "
    "back with tokens.";

std::string trimmed(std::string_view s) { return std::string(base::trim(s)); }

// A provider gets in with connections only, with catalog actions only, or with both. Connection
// keys are already trimmed while catalog keys are taken as they stand, so the two must be spelled
// alike to share one line.
std::set<std::string> provider_union(const ProviderConnections& connections, const ActionCatalog& catalog) {
  std::set<std::string> all;
  for (const auto& [p, ids] : connections) all.insert(p);
  for (const auto& [p, actions] : catalog) all.insert(p);
  return all;
}

// The label of a connection: that of the first connection of the provider
// with the id, when it is not blank.
std::string connection_text(const std::vector<proto::Connection>& connections, const std::string& provider,
                            const std::string& id) {
  for (const auto& c : connections) {
    // `provider` and `id` come from the trimmed grouping, so the raw fields are trimmed before
    // they are compared. The first match settles the result: if its label is blank, the bare id is
    // returned and later duplicates are not consulted.
    if (base::trim(c.provider()) == provider && base::trim(c.connection_id()) == id) {
      const std::string_view label = base::trim(c.label());
      if (label.empty()) return id;
      return id + " (" + std::string(label) + ")";
    }
  }
  return id;
}

// `nesting` counts the anyOf/oneOf levels above this schema and bounds the recursion. Past
// kMaxNesting the answer is false, so a null found there is treated as not allowed.
bool allows_null_at(const base::Json& schema, size_t nesting) {
  if (!schema.is_object() || nesting > kMaxNesting) return false;
  auto nullable = schema.find("nullable");
  // Only a true value decides. With `nullable` false or not a boolean, the type and the
  // alternatives are still looked at.
  if (nullable != schema.end() && nullable->is_boolean() && nullable->get<bool>()) return true;
  auto type = schema.find("type");
  if (type != schema.end()) {
    if (type->is_string() && type->get_ref<const std::string&>() == "null") return true;
    // The list form, such as ["string", "null"].
    if (type->is_array()) {
      for (const auto& t : *type) {
        if (t.is_string() && t.get_ref<const std::string&>() == "null") return true;
      }
    }
  }
  // One alternative that accepts null is enough, for example anyOf with {"type":"string"} and
  // {"type":"null"}.
  for (const char* key : {"anyOf", "oneOf"}) {
    auto list = schema.find(key);
    if (list != schema.end() && list->is_array()) {
      for (const auto& item : *list) {
        if (allows_null_at(item, nesting + 1)) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // Lowering ASCII letters keeps the length, so texts of different sizes can be ruled out first.
  return a.size() == b.size() && base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

// Exactly kListCap items are still shown in full. With 53 items the first 50 are followed by the
// separator and "… and 3 more", so with "\n" the note stands on a line of its own.
std::string join_capped(const std::vector<std::string>& items, std::string_view separator) {
  if (items.size() <= kListCap) return base::join(items, separator);
  std::vector<std::string> head(items.begin(), items.begin() + kListCap);
  return base::join(head, separator) + std::string(separator) + "… and " + std::to_string(items.size() - kListCap) +
         " more";
}

ProviderConnections connections_by_provider(const std::vector<proto::Connection>& connections) {
  ProviderConnections out;
  for (const auto& c : connections) {
    std::string provider = trimmed(c.provider());
    std::string id = trimmed(c.connection_id());
    // A connection lacking either part cannot be called, so it is left out. A provider is entered
    // only together with an id, so no set in the result is empty.
    if (provider.empty() || id.empty()) continue;
    out[provider].insert(std::move(id));
  }
  return out;
}

// Works in two passes: first the disabled ids are gathered per provider, then the fetched actions
// translate them into names. The ids of a provider's connections are pooled, so an action disabled
// on one of them is disabled for the provider.
DisabledActions disabled_actions(const std::vector<proto::Connection>& connections, const ActionCatalog& fetched) {
  std::map<std::string, std::set<std::string>> ids;
  for (const auto& c : connections) {
    std::string provider = trimmed(c.provider());
    // Only the provider is required here: a connection with a blank id still contributes its
    // disabled actions, unlike in connections_by_provider.
    if (provider.empty()) continue;
    for (const auto& id : c.disabled_action_i_ds()) {
      std::string action = trimmed(id);
      if (!action.empty()) ids[provider].insert(std::move(action));
    }
  }
  DisabledActions out;
  for (const auto& [provider, actions] : fetched) {
    const std::string key = trimmed(provider);
    const auto disabled = ids.find(key);
    if (disabled == ids.end()) continue;
    for (const auto& a : actions) {
      // With "a1" disabled and a fetched action of id "a1" named "send", the provider's set gets
      // "send". An id that matches no fetched action adds nothing, and a provider without matches
      // gets no entry.
      if (disabled->second.contains(trimmed(a.id()))) out[key].insert(trimmed(a.name()));
    }
  }
  return out;
}

base::Json build_run_tool_schema(const std::vector<proto::Connection>& connections, const ActionCatalog& catalog) {
  const ProviderConnections by_provider = connections_by_provider(connections);
  // The ids of all providers go into one flat enum, so the schema cannot tell whether an id
  // belongs to the chosen provider. validate_run_tool_connection checks the pair.
  std::set<std::string> ids;
  for (const auto& [p, set] : by_provider) ids.insert(set.begin(), set.end());
  const std::set<std::string> providers = provider_union(by_provider, catalog);

  base::Json connection_id = base::Json::object();
  connection_id["type"] = "string";
  connection_id["description"] =
      "Integrations only: a connection ID from the provider's line in this tool description (not "
      "provider-prefixed). Omit for `mcp_` providers. If the user tagged <<connection:PROVIDER:CONNECTION_ID>>, "
      "use CONNECTION_ID here and PROVIDER in `provider`.";
  // Left out when there are no ids, because an empty enum would accept no value at all. The
  // provider enum below follows the same rule.
  if (!ids.empty()) connection_id["enum"] = base::Json(std::vector<std::string>(ids.begin(), ids.end()));
  base::Json provider = base::Json::object();
  provider["type"] = "string";
  provider["description"] =
      "Provider name as it starts its line in this tool description, e.g. `google-drive` or `mcp_github`. If the "
      "user tagged <<connection:PROVIDER:CONNECTION_ID>>, use PROVIDER here.";
  if (!providers.empty()) provider["enum"] = base::Json(std::vector<std::string>(providers.begin(), providers.end()));
  base::Json name = base::Json::object();
  name["type"] = "string";
  name["description"] = "Action name, exactly as listed for the provider.";
  base::Json input = base::Json::object();
  input["type"] = "object";
  input["description"] = "Action input object, per the action's Input fields from `tool_search`.";
  // The fields differ by action, so unknown keys are allowed here, while the outer object refuses
  // them. missing_required_inputs checks the action's own required keys.
  input["additionalProperties"] = true;
  base::Json approval = base::Json::object();
  approval["type"] = "boolean";
  approval["description"] =
      "Whether a person should approve this call before it runs. true for anything that sends, publishes, deletes, "
      "pays, shares outside the workspace, changes access, or that the user did not clearly ask for. false for "
      "reads and for changes the user asked for. Only takes effect when the project's tool approvals are set to "
      "Auto.";

  base::Json properties = base::Json::object();
  properties["connection_id"] = std::move(connection_id);
  properties["provider"] = std::move(provider);
  properties["name"] = std::move(name);
  properties["input"] = std::move(input);
  properties["needs_approval"] = std::move(approval);
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // connection_id is not required because `mcp_` providers take none. needs_approval is required,
  // so the model has to decide it for each call.
  schema["required"] = base::Json::array({"provider", "name", "input", "needs_approval"});
  schema["additionalProperties"] = false;
  return schema;
}

std::string build_run_tool_description(const std::vector<proto::Connection>& connections,
                                       const ActionCatalog& catalog) {
  std::string out = std::string(kDescriptionHead) + "Connected:\n";
  const ProviderConnections by_provider = connections_by_provider(connections);
  const std::set<std::string> providers = provider_union(by_provider, catalog);
  if (providers.empty()) return out + "(none)";
  for (const std::string& provider : providers) {
    out += provider;
    // A provider known only from the catalog, as an MCP server may be, has no connections part on
    // its line.
    if (auto it = by_provider.find(provider); it != by_provider.end()) {
      std::vector<std::string> texts;
      for (const std::string& id : it->second) texts.push_back(connection_text(connections, provider, id));
      out += " — connections: " + base::join(texts, ", ");
    }
    auto actions = catalog.find(provider);
    // A provider with an empty action list reads the same as one missing from the catalog: "none
    // listed".
    if (actions != catalog.end() && !actions->second.empty()) {
      std::vector<std::string> names;
      for (const auto& a : actions->second) names.push_back(a.name());
      // Sorted before the cut, so the names shown are the first in byte order and do not depend on
      // the catalog's order.
      std::sort(names.begin(), names.end());
      const size_t cap = provider.starts_with("mcp_") ? kMcpActionNames : kIntegrationActionNames;
      // The full count is taken before the list is shortened, as the note needs it. An integration
      // with 23 actions shows 20 names and then "… (23 total; …)"; an `mcp_` provider with 23
      // shows them all.
      const size_t total = names.size();
      if (total > cap) names.resize(cap);
      out += " — actions: " + base::join(names, ", ");
      if (total > cap) {
        out += ", … (" + std::to_string(total) + " total; find the rest with `tool_search` `query` + `provider`)";
      }
    } else {
      out += " — actions: none listed";
    }
    out += "\n";
  }
  // Drops the newline after the last provider's line.
  return std::string(base::trim_end(out));
}

std::string run_tool_description(const std::vector<proto::Connection>& connections, const ActionCatalog& catalog) {
  return build_run_tool_description(connections, catalog) + std::string(kDescriptionTail);
}

bool allows_null(const base::Json& schema) { return allows_null_at(schema, 0); }

// Reports only what the schema clearly demands: if the schema is not an object or has no
// `required` array, nothing counts as missing. Names come back in the order of `required`.
std::vector<std::string> missing_required_inputs(const proto::Action& action, const base::Json& input) {
  std::vector<std::string> missing;
  const base::Json schema = parse_schema(action.input_schema());
  if (!schema.is_object()) return missing;
  auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return missing;
  auto props = schema.find("properties");
  // Null when the schema describes no properties. Then no null value can be shown to be allowed,
  // and a required key holding null counts as missing.
  const base::Json* properties = props != schema.end() && props->is_object() ? &*props : nullptr;
  for (const auto& item : *required) {
    if (!item.is_string()) continue;
    const std::string& name = item.get_ref<const std::string&>();
    // When the input is not an object, each required name is reported. The test also ensures that
    // the key exists before it is read below.
    bool absent = !input.is_object() || !input.contains(name);
    // A null counts as a value only where the property's schema accepts it. Take `a` of type
    // "string" and `b` of type ["string", "null"], both required: the input {"a": null, "b": null}
    // gives only `a` as missing.
    if (!absent && input[name].is_null()) {
      absent = !properties || !properties->contains(name) || !allows_null((*properties)[name]);
    }
    if (absent) missing.push_back(name);
  }
  return missing;
}

// The cap applies twice: to the ids on each provider's line and to the number of lines.
std::string format_connection_allowlist(const ProviderConnections& connections) {
  if (connections.empty()) return "(none)";
  std::vector<std::string> lines;
  for (const auto& [provider, ids] : connections) {
    lines.push_back(provider + " " + join_capped(std::vector<std::string>(ids.begin(), ids.end()), ", "));
  }
  return join_capped(lines, "\n");
}

// Tries the exact pair first, then looks for the likeliest slip, so that the text can name the
// value to change. Both arguments are trimmed, but case must match.
std::optional<std::string> validate_run_tool_connection(std::string_view provider_text, std::string_view id_text,
                                                        const ProviderConnections& connections) {
  const std::string provider = trimmed(provider_text);
  const std::string id = trimmed(id_text);
  if (auto it = connections.find(provider); it != connections.end() && it->second.contains(id)) return std::nullopt;
  const std::string list = format_connection_allowlist(connections);
  if (provider.starts_with(kInternalPrefix)) {
    // For "__internal_drive" the rest is "drive". That provider is suggested only if it holds the
    // given id; otherwise the general search below decides.
    const std::string rest = provider.substr(kInternalPrefix.size());
    if (auto it = connections.find(rest); it != connections.end() && it->second.contains(id)) {
      return "provider `" + provider + "` is a skill name, not a provider. Use provider `" + rest +
             "` (connection_id `" + id + "` is correct). Valid connections:\n" + list;
    }
  }
  // The id is real but paired with the wrong provider. If several providers hold it, the first in
  // byte order is named.
  for (const auto& [other, ids] : connections) {
    if (ids.contains(id)) {
      return "connection_id `" + id + "` belongs to provider `" + other + "`, not `" + provider +
             "`. The connection_id is valid — change `provider` to `" + other +
             "`, or pick a connection_id from the `" + provider + "` line. Valid connections:\n" + list;
    }
  }
  // No provider holds the id, so there is no single correction to offer and the text points to the
  // whole list.
  return "Unknown connection_id `" + id + "` for provider `" + provider +
         "`. Copy connection_id character-for-character from the Connections list. Valid connections:\n" + list;
}

}  // namespace agent::tools::integrations
