/*
 * Runs one named action of a provider for the model and turns each outcome into a tool result or
 * an error. Arguments are read into RunToolArgs, then call() normalizes them, has check_action
 * compare them with the catalog, and routes by whether the provider is in mcp_. An integration
 * action is run by the manager itself, while an MCP tool is first authorized there and then called
 * over its transport. Both paths end in pause() when the manager holds the call. The catalog,
 * connections and disabled actions are set in the constructor and only read afterwards; what
 * changes between calls is the session's checkpoint.
 */
#include "agent/tools/integrations/run_tool.h"

#include <utility>

#include "agent/tools/frame/card_pause.h"
#include "agent/tools/frame/paused_event.h"
#include "agent/tools/integrations/schema_render.h"
#include "agent/tools/integrations/tool_search.h"
#include "base/utf8.h"
#include "telemetry/log.h"

namespace agent::tools::integrations {
namespace {

const telemetry::Logger log{"agent::tools::run_tool"};

constexpr int kUnimplemented = 12;
// Status words in the manager's answers. The two paths accept different sets: call_integration
// also takes "completed" and an empty status as success, call_mcp goes ahead on "allowed" alone.
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kAllowed = "allowed";
constexpr std::string_view kDenied = "denied";
constexpr std::string_view kPaused = "paused";

std::string compact(const base::Json& value) { return base::to_compact(value); }

// The short rendering of a missing-input text: heading and Input section.
std::string short_rendering(const proto::Action& action) {
  std::string out = "## " + action.provider() + "/" + action.name() + "\n";
  write_skill_input_section(out, action.input_schema());
  return std::string(base::trim_end(out));
}

}  // namespace

// An array is first turned into an object keyed by the field order, so both forms share the
// reading below. For example ["mail", "send", null, {"to": "a"}] gives provider "mail", name
// "send", an empty connection_id, that object as input, and needs_approval unset.
std::expected<RunToolArgs, std::string> RunToolArgs::read(const base::Json& arguments) {
  RunToolArgs args;
  base::Json keyed;
  if (arguments.is_array()) {
    static const std::vector<std::string> kFields = {"provider", "name", "connection_id", "input", "needs_approval"};
    auto mapped = keyed_by_position(arguments, kFields, false);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    keyed = std::move(*mapped);
  }
  const base::Json& a = arguments.is_array() ? keyed : arguments;
  // A string, number or null still reads successfully with every field at its default; call() then
  // refuses it because provider and name are empty.
  if (!a.is_object()) return args;
  auto text = [&](std::string_view key) {
    auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  args.provider = text("provider");
  args.name = text("name");
  args.connection_id = text("connection_id");
  // Input is taken whatever its JSON type, since the checks on it come later in call(). A
  // needs_approval that is not a boolean, such as the string "false", stays unset and so never
  // counts as a waiver.
  if (auto it = a.find("input"); it != a.end()) args.input = *it;
  if (auto it = a.find("needs_approval"); it != a.end() && it->is_boolean()) args.needs_approval = it->get<bool>();
  return args;
}

// Members are initialized in the order the class declares them, not in the order written here. The
// description and schema read the catalog and connections from the context, so they must stay
// declared before catalog_, which moves the catalog pointer away. The catalog must not be null.
RunTool::RunTool(RunToolContext context)
    : run_(std::move(context.run)),
      description_(run_tool_description(context.connections, *context.catalog)),
      schema_(build_run_tool_schema(context.connections, *context.catalog)),
      catalog_(std::move(context.catalog)),
      mcp_(std::move(context.mcp)),
      connections_(connections_by_provider(context.connections)),
      disabled_(std::move(context.disabled)) {}

// A provider is known through a connection or through a catalog entry; either is enough. call()
// uses this to decide whether a prefixed name may be shortened.
bool RunTool::is_known_provider(const std::string& name) const {
  return connections_.contains(name) || catalog_->contains(name);
}

// The checks run from the broadest to the narrowest: disabled action, unknown provider, provider
// without listed actions, exact name with its required inputs, name in the wrong case, and last
// the closest names. The first that applies decides, and nothing has been sent to the manager by
// then.
std::optional<std::string> RunTool::check_action(const std::string& provider, const std::string& name,
                                                 const base::Json& input) const {
  // The connections' disabled actions are left out of the catalog; one the
  // model names anyway is refused here rather than sent to the manager.
  if (auto d = disabled_.find(std::string(base::trim(provider))); d != disabled_.end() && d->second.contains(name)) {
    // The catalog wins over the disabled set: a name found in both is let through, and only one
    // that is disabled and not listed is refused.
    bool listed = false;
    if (auto it = catalog_->find(provider); it != catalog_->end()) {
      for (const auto& a : it->second) listed = listed || a.name() == name;
    }
    if (!listed) {
      return "`" + provider + "` action `" + name +
             "` is disabled for this workspace's connection, so it cannot be run. Ask the user to enable it, or use "
             "another action.";
    }
  }
  auto entry = catalog_->find(provider);
  if (!connections_.contains(provider) && entry == catalog_->end()) {
    // The set merges both sources, so a provider with a connection and a catalog entry is named
    // once, in sorted order. Connections for "mail" and a catalog with "mail" and "mcp_docs" give
    // "mail, mcp_docs".
    std::set<std::string> all;
    for (const auto& [p, ids] : connections_) all.insert(p);
    for (const auto& [p, actions] : *catalog_) all.insert(p);
    const std::string list =
        all.empty() ? std::string("none") : join_capped(std::vector<std::string>(all.begin(), all.end()), ", ");
    return "provider `" + provider + "` is not connected. Connected providers: " + list + ".";
  }
  // With no listed actions there is nothing to compare the name or input with, so the call passes
  // and the manager's answer decides.
  if (entry == catalog_->end() || entry->second.empty()) return std::nullopt;
  const std::vector<proto::Action>& actions = entry->second;
  for (const auto& action : actions) {
    if (action.name() != name) continue;
    const std::vector<std::string> missing = missing_required_inputs(action, input);
    if (missing.empty()) return std::nullopt;
    const std::string msg = "missing required input: " + join_capped(missing, ", ") +
                            ". Nothing was run. Every action argument goes inside `input`.";
    // The reply shrinks in steps to stay within kMissingInputBudget, counted in bytes and
    // including the message: the full rendering, then the heading with the input section, then
    // only a pointer to tool_search.
    std::string full = msg + " The action's schema:\n\n" + std::string(base::trim_end(render_action(action)));
    if (full.size() <= kMissingInputBudget) return full;
    std::string brief = msg + " The action's schema:\n\n" + short_rendering(action);
    if (brief.size() <= kMissingInputBudget) return brief;
    return msg + " Get its schema with `tool_search` `select`.";
  }
  // Reached only when no name matched exactly, so two actions that differ only in case can both
  // still be called. A request for "Send_Mail" where the catalog has "send_mail" is answered with
  // the right spelling and is not run.
  for (const auto& action : actions) {
    if (equals_ascii_ci(action.name(), name)) {
      return "`" + provider + "` has no action `" + name + "`; the name is `" + action.name() + "`.";
    }
  }
  // suggest_names gets a map with lowercased keys for this one provider. Its values point into the
  // catalog's own actions, which catalog_ keeps alive, so the map must not outlive this call.
  RequestedProviders map;
  auto& names = map[base::to_lower(provider)];
  for (const auto& a : actions) names[base::to_lower(a.name())] = &a;
  const std::vector<std::string> suggestions = suggest_names(map, provider, name);
  const std::string hint = suggestions.empty() ? std::string("Find it with `tool_search` `query`.")
                                               : "Closest names: " + base::join(suggestions, ", ") + ".";
  return "`" + provider + "` has no action `" + name + "`. " + hint;
}

// Normalizing comes first, because check_action and the mcp_ lookup both need the trimmed provider
// without its prefix. Checking comes before routing, so integrations and MCP tools get the same
// corrections.
runtime::Task<ToolResult> RunTool::call(RunToolArgs args, llm::ToolCallContext) {
  std::string provider(base::trim(args.provider));
  // The prefix is dropped only when the rest is a known provider. Otherwise the name stays whole,
  // and a refusal quotes it as the model wrote it.
  if (provider.size() >= kInternalPrefix.size() && provider.starts_with(kInternalPrefix)) {
    std::string rest = provider.substr(kInternalPrefix.size());
    if (is_known_provider(rest)) provider = std::move(rest);
  }
  std::string name(base::trim(args.name));
  if (provider.empty() || name.empty()) co_return std::unexpected(ToolError::msg("provider and name are required"));
  // Absent input becomes an empty object, so an action without required inputs can be called with
  // no input at all. Only an explicit needs_approval of false is a waiver; unset and true both
  // leave it off.
  base::Json input = args.input.is_null() ? base::Json::object() : std::move(args.input);
  // The manager may honour the waiver; its answer decides either way.
  const bool waived = args.needs_approval.has_value() && !*args.needs_approval;
  // Corrections for the model go back as written, whatever they mention.
  if (auto refused = check_action(provider, name, input)) co_return std::unexpected(ToolError::verbatim(*refused));
  if (mcp_.contains(provider)) {
    auto calling = call_mcp(std::move(provider), std::move(name), std::move(input), waived);
    co_return co_await std::move(calling);
  }
  // Only this path uses connection_id; one given for an MCP tool is ignored.
  auto calling = call_integration(std::move(provider), std::move(name), std::string(base::trim(args.connection_id)),
                                  std::move(input), waived);
  co_return co_await std::move(calling);
}

runtime::Task<ToolResult> RunTool::call_integration(std::string provider, std::string name, std::string connection_id,
                                                    base::Json input, bool waived) {
  if (connection_id.empty()) {
    std::vector<std::string> ids;
    // The provider may be known from the catalog alone, so the lookup can miss and leave the list
    // empty.
    if (auto it = connections_.find(provider); it != connections_.end())
      ids.assign(it->second.begin(), it->second.end());
    co_return std::unexpected(
        ToolError::verbatim("connection_id is required for `" + provider + "`; use one of: " + join_capped(ids, ", ")));
  }
  if (auto refused = validate_run_tool_connection(provider, connection_id, connections_)) {
    co_return std::unexpected(ToolError::verbatim(*refused));
  }
  base::Json payload = base::Json::object();
  payload["connection_id"] = connection_id;
  payload["provider"] = provider;
  payload["name"] = name;
  payload["input"] = std::move(input);
  // The same text serves as the request's envelope and as the arguments shown if the call is held,
  // so the approver sees exactly what the manager received. The waiver travels beside it as a
  // field of its own.
  const std::string arguments = compact(payload);
  proto::RunActionRequest request;
  request.set_envelope(arguments);
  request.set_no_approval_needed(waived);
  manager::client::Provenance provenance{run_.ids.session_id, run_.ids.assistant_message_id};
  auto running = run_.client.run_action_with_provenance(std::move(request), std::move(provenance));
  base::Result<proto::RunActionResult> answer = co_await std::move(running);
  if (!answer) co_return std::unexpected(ToolError::internal("run_action: " + answer.error().display()));
  const std::string& status = answer->status();
  // These statuses settle the call, so the session's pause checkpoint is cleared before the answer
  // is returned, for a denial as well as for a success. An empty status counts as success.
  if (status == kCompleted || status == kAllowed || status.empty() || status == kDenied) {
    auto clearing = run_.checkpoints->clear(run_.ids.session_id);
    co_await std::move(clearing);
    if (status == kDenied) {
      co_return std::unexpected(
          ToolError::denial(format_policy_denied(answer->decision_code(), answer->message(), &log)));
    }
    co_return base::make_valid_utf8(answer->result());
  }
  // A pause needs the manager's tool_call_id to tie the card and checkpoint to the held call. A
  // "paused" answer without one falls through and is reported as an unexpected status.
  if (status == kPaused && !answer->tool_call_id().empty()) {
    auto pausing = pause(answer->tool_call_id(), arguments, kRunToolCheckpointWarning, "run_action");
    co_return co_await std::move(pausing);
  }
  co_return std::unexpected(ToolError::msg("run_action: unexpected status " + status));
}

// Two steps: the manager authorizes the provider, tool and input, and only an "allowed" answer
// leads to the call over the transport. The input is serialized for the request but kept as JSON
// for the call itself.
runtime::Task<ToolResult> RunTool::call_mcp(std::string provider, std::string name, base::Json input, bool waived) {
  proto::AuthorizeMcpToolRequest request;
  request.set_provider(provider);
  request.set_tool_name(name);
  request.set_input(compact(input));
  request.set_no_approval_needed(waived);
  manager::client::Provenance provenance{run_.ids.session_id, run_.ids.assistant_message_id};
  auto authorizing = run_.client.authorize_mcp_tool(std::move(request), std::move(provenance));
  base::Result<proto::AuthorizeMcpToolResult> answer = co_await std::move(authorizing);
  if (!answer) {
    // A manager without the approval check cannot approve anything: the
    // call is refused, never run unapproved.
    if (has_status(answer.error(), kUnimplemented)) {
      co_return std::unexpected(
          ToolError::msg("mcp approval check: the workspace manager does not check MCP tool "
                         "approvals, so this MCP tool cannot be run (" +
                         answer.error().display() + ")"));
    }
    co_return std::unexpected(ToolError::internal("mcp approval check: " + answer.error().display()));
  }
  const std::string& status = answer->status();
  if (status == kDenied) {
    co_return std::unexpected(
        ToolError::denial(format_policy_denied(answer->decision_code(), answer->message(), &log)));
  }
  if (status == kPaused && !answer->tool_call_id().empty()) {
    // Built only for the approval card. It has the fields of the integration envelope except
    // connection_id, which an MCP call does not have.
    base::Json shown = base::Json::object();
    shown["provider"] = provider;
    shown["name"] = name;
    shown["input"] = input;
    auto pausing = pause(answer->tool_call_id(), compact(shown), kMcpCheckpointWarning, "mcp approval check");
    co_return co_await std::move(pausing);
  }
  // Anything else stops here, including "completed" and an empty status, because at this point the
  // tool has not run yet.
  if (status != kAllowed) co_return std::unexpected(ToolError::msg("mcp approval check: unexpected status " + status));
  // The entry exists because call() routes here only for providers found in mcp_. A failed
  // transport gives a plain error message, while a tool that ran and flagged an error has its own
  // text passed on unchanged.
  auto calling = mcp_.at(provider)(std::move(name), std::move(input));
  base::Result<::mcp::ToolCallResult> result = co_await std::move(calling);
  if (!result) co_return std::unexpected(ToolError::msg(result.error().display()));
  if (result->is_error) co_return std::unexpected(ToolError::verbatim(std::move(result->text)));
  co_return std::move(result->text);
}

// Shared by both paths, which differ only in the arguments shown and the wording of a failure. The
// event is published first, then the checkpoint is written, and only a written checkpoint lets the
// run pause.
runtime::Task<ToolResult> RunTool::pause(std::string tool_call_id, std::string arguments, std::string_view warning,
                                         std::string_view failure_prefix) {
  auto publishing =
      publish_paused_tool_event(run_.client, run_.ids.session_id, run_.ids.assistant_message_id, tool_call_id,
                                "run_tool", std::move(arguments), std::string(kWaitingApproval));
  co_await std::move(publishing);
  // The checkpoint has the same kind for integration and MCP calls and holds the run's ids and the
  // call id, but not the arguments.
  PausedCall paused{run_.ids, tool_call_id, std::string(kCheckpointKindRunTool)};
  auto writing = run_.checkpoints->write(std::move(paused));
  base::Result<void> written = co_await std::move(writing);
  if (!written) {
    // As for every card: without its checkpoint no later run would take the
    // decision up, so the run goes on with a tool error instead of waiting.
    log.warn(warning, {{"error", written.error().to_string()}});
    co_return std::unexpected(ToolError::msg(std::string(failure_prefix) +
                                             ": the call waits for approval, but this run cannot wait for the "
                                             "decision (its pause could not be saved). Go on without it."));
  }
  // The pause travels in the error channel of ToolResult, so this unexpected value is the signal
  // to wait and not a failed call.
  co_return std::unexpected(pause_result(tool_call_id));
}

}  // namespace agent::tools::integrations
