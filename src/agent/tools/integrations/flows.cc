/*
 * Gives the model one tool for building automation flows, with the real work done by the workspace
 * manager. FlowsTool::call normalises the action and hands the arguments to one coroutine per
 * action, which checks them, sends a request and turns the answer into text. Catalog and trigger
 * tests return the manager's JSON as it is, while create and update share one formatter for their
 * results. Missing arguments are refused before any request goes out, and failed requests pass
 * through map_flow_rpc_error. The skill document that explains the ops is registered separately,
 * on first use.
 */
#include "agent/tools/integrations/flows.h"

#include <mutex>
#include <utility>

#include "agent/tools/integrations/flows_skill_document.h"
#include "base/utf8.h"
#include "skills/embedded.h"

namespace agent::tools::integrations {
namespace {

// The actions named here must match the enum in FlowsArgs::fields and the branches of
// FlowsTool::call; nothing ties the three together.
constexpr std::string_view kDescription =
    "Build and manage automation flows yourself, in this session. `load_skill` `__internal_flows` before the first "
    "create or update: it holds the workflow, ops, and node configs. Set action to catalog, test_trigger, create, "
    "or update. Read flows with the `workspace` tool (action=flows to list, action=flow for one flow's graph and "
    "node ids). catalog: providers, connections, trigger event ids, and utility node schemas; pass providers for "
    "trigger details and mcp- tool descriptions, and \"mcp-id/tool\" entries for those tools' schemas. "
    "test_trigger: run a read-only mcp- tool as a trigger would; returns its output's shape and, once the picks "
    "work, the trigger_config to save. create: new flow from display_name + ops; saved only if the ops apply and add "
    "real steps; on failure nothing is saved, so fix the ops and retry create. update: apply ops to an existing draft "
    "by flow_id (read it first with workspace action=flow); if applied is false the draft is unchanged. Tag results "
    "with <<flow:ID>>.";

constexpr std::string_view kUpdateNotApplied = "Flow update did not apply — draft unchanged.";
// A create that did not apply saved nothing: there is no draft to update.
constexpr std::string_view kCreateNotApplied = "Flow was not created — nothing was saved.";

// An absent value and a blank one both become the empty string, so callers need a single test for
// "not given".
std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(base::trim(*s)) : std::string(); }

}  // namespace

// One table serves all four actions, so the schema cannot say which fields a given action needs.
// The descriptions tell the model, and the action methods enforce it: test_trigger through
// require_nonempty, update by its own flow_id check, and create and update through ops_json.
const Fields<FlowsArgs>& FlowsArgs::fields() {
  static const Fields<FlowsArgs> table =
      Fields<FlowsArgs>()
          .field(
              "action", &FlowsArgs::action,
              Prop().enumerate({"catalog", "test_trigger", "create", "update"}).describe("Which operation to perform."))
          .field("display_name", &FlowsArgs::display_name,
                 "action=create or update. Flow title (e.g. \"Gmail to Slack\"). On update, omit to keep the current "
                 "name.")
          .field("flow_id", &FlowsArgs::flow_id, "action=update. Existing flow id.")
          // Any JSON: ops_json decides what it takes, with its own correction.
          .field("ops", &FlowsArgs::ops, "array",
                 Prop()
                     .describe("action=create or update. Graph ops in order: create_node, update_node, delete_node, "
                               "connect_nodes, disconnect_nodes, set_flow_name. Shapes are in the __internal_flows "
                               "skill. Max 30 per call.")
                     .items({{"type", "object"}}))
          .field("providers", &FlowsArgs::providers,
                 Prop()
                     .describe("action=catalog only. Providers to detail (trigger descriptions, mcp- tool "
                               "descriptions). Add \"mcp-id/tool\" for that tool's input and output schemas. Omit "
                               "for the overview.")
                     .items({{"type", "string"}}))
          .field("provider", &FlowsArgs::provider, "action=test_trigger. The mcp- provider.")
          .field("tool", &FlowsArgs::tool,
                 "action=test_trigger. The tool to run. It must have mode \"read\" in the catalog.")
          .field("connection_id", &FlowsArgs::connection_id,
                 "action=test_trigger. The provider's connection from the catalog.")
          // Any JSON: a text is passed as it is, anything else as compact JSON.
          .field("input", &FlowsArgs::input, "object", "action=test_trigger. The tool's arguments, as fixed values.")
          .field("records", &FlowsArgs::records,
                 "action=test_trigger. Path of the list that holds the records, from a previous test's lists. Omit "
                 "to detect it.")
          .field("id", &FlowsArgs::id,
                 Prop()
                     .describe("action=test_trigger. Fields that identify a record, from a previous test's fields or "
                               "suggested_id.")
                     .items({{"type", "string"}}));
  return table;
}

// Only tests the value and does not change it: " x " passes, and the caller still holds it with
// its spaces. A passing result also means the optional has a value, which test_trigger relies on.
std::expected<void, ToolError> require_nonempty(std::string_view name, const std::optional<std::string>& value) {
  if (!trimmed(value).empty()) return {};
  return std::unexpected(ToolError::msg(std::string(name) + " is required"));
}

// Absent and null input both become an empty string. A JSON string is sent as its content, without
// quotes, so a model that wrote the object as text, "{\"a\":1}", yields the same {"a":1} as one
// that passed the object itself.
std::string input_json(const std::optional<base::Json>& input) {
  if (!input || input->is_null()) return {};
  if (input->is_string()) return input->get<std::string>();
  return base::to_compact(*input);
}

// Takes a non-blank string or a non-empty array. The string is returned untouched and is not
// parsed, so the text "[]" passes here while a real empty array is refused. Null, an object or a
// number gets the same correction as a missing value.
std::expected<std::string, ToolError> ops_json(const std::optional<base::Json>& ops) {
  if (ops && ops->is_string()) {
    const std::string& text = ops->get_ref<const std::string&>();
    if (!base::trim(text).empty()) return text;
  }
  if (ops && ops->is_array() && !ops->empty()) return base::to_compact(*ops);
  return std::unexpected(ToolError::msg(std::string(kOpsRequired)));
}

// Timeouts are recognised by their wording, in any letter case, because only the error's text is
// looked at. They get a message of their own since the manager may have finished the work after
// the client stopped waiting: repeating a create blindly could leave two flows. Every other error
// is reported as internal with the action's name.
ToolError map_flow_rpc_error(std::string_view action, const base::Error& error) {
  const std::string& text = error.display();
  const std::string lower = base::to_lower_ascii(text);
  if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos) {
    return ToolError::verbatim("flows(action=" + std::string(action) +
                               "): request timed out and may have saved. Check with workspace action=flows or "
                               "action=flow before retrying.");
  }
  return ToolError::internal("flows(action=" + std::string(action) + "): " + text);
}

namespace {

// Builds the text line by line and leaves out the parts the manager did not fill. `header` is used
// only when the ops applied and `not_applied` only when they did not, so a caller may pass both
// without knowing the outcome.
std::string format_result(std::string_view header, const proto::FlowToolResult& r, std::string_view not_applied) {
  std::string out;
  const bool applied = r.applied();
  if (applied) {
    out += std::string(header) + "\nid: " + r.flow_id() + "\nname: " + r.display_name() +
           "\napplied: true\npublished: " + (r.published() ? "true" : "false");
  } else {
    out += std::string(not_applied) + "\nid: " + r.flow_id() + "\nname: " + r.display_name() + "\napplied: false";
    // The manager's message has two meanings. For a refused change it is the reason and is printed
    // here; for an applied one it appears further down as the summary.
    if (!r.message().empty()) out += "\nreason: " + r.message();
  }
  if (!r.detail().empty()) out += "\ndetail: " + r.detail();
  // The label changes with the outcome, so that ops from a refused change are not read as done.
  if (!r.ops_summary().empty()) out += (applied ? "\nops: " : "\nattempted ops (not saved): ") + r.ops_summary();
  if (applied && !r.message().empty()) out += "\nsummary: " + r.message();
  // A flow can be applied with some ops left out, and the summary text is the only sign of it. Any
  // "skipped" in it, in any case, adds the warning: "3 applied, 1 Skipped" would. Without that
  // line the model would see `applied: true` and stop.
  if (applied && base::to_lower_ascii(r.ops_summary()).find("skipped") != std::string::npos) {
    out += "\nincomplete: true\nretry update with only the skipped ops, fixed — do not treat this flow as finished.";
  }
  if (!base::trim(r.trigger_input_help()).empty()) out += "\n" + r.trigger_input_help();
  // Only the end is trimmed for output, so leading spaces of the first node line are kept.
  if (!base::trim(r.node_index()).empty()) {
    out += "\nnodes (id | name | type):\n" + std::string(base::trim_end(r.node_index()));
  }
  // Without an id there is nothing the user could preview.
  if (!r.flow_id().empty()) {
    out += "\n\nTag this flow in your reply with <<flow:" + r.flow_id() + ">> so the user can preview it.";
  }
  return out;
}

}  // namespace

// Uses the update wording for a change that did not apply. A refused create must not go through
// here, because this text speaks of an unchanged draft and a refused create has none.
std::string format_flow_tool_result(std::string_view header, const proto::FlowToolResult& result) {
  return format_result(header, result, kUpdateNotApplied);
}

::skills::Skill flows_skill() {
  // Adds the document once per process, however many callers there are. Concurrent first callers
  // wait in call_once until it has been added, so the lookup below does not run ahead of the
  // registration.
  static std::once_flag added;
  std::call_once(added, [] {
    ::skills::embedded::EmbeddedSkillDocument document;
    document.short_name = "flows";
    document.markdown = std::string(kFlowsSkillDocument);
    ::skills::embedded::add_embedded_skill(std::move(document));
  });
  // The name must equal the short_name registered above, since the result of the lookup is
  // dereferenced directly.
  return *::skills::embedded::embedded_skill("flows");
}

std::string_view FlowsTool::description() const { return kDescription; }

runtime::Task<ToolResult> FlowsTool::call(FlowsArgs args, llm::ToolCallContext) {
  // Makes " Create " the same as "create". The error at the end quotes this normalised form.
  const std::string action = base::to_lower_ascii(base::trim(args.action));
  // These two are not in the schema's enum, but a model may still try them. It gets the name of
  // the tool that reads flows instead of the general list of valid actions.
  if (action == "get" || action == "list") {
    co_return std::unexpected(ToolError::msg("action=" + action +
                                             " moved: use the workspace tool (action=flow with flow_id, or "
                                             "action=flows)"));
  }
  if (action == "catalog") {
    // Each branch moves the arguments into its coroutine and then returns, so they are moved at
    // most once.
    auto reading = catalog(std::move(args));
    co_return co_await std::move(reading);
  }
  if (action == "test_trigger") {
    auto testing = test_trigger(std::move(args));
    co_return co_await std::move(testing);
  }
  if (action == "create") {
    auto creating = create(std::move(args));
    co_return co_await std::move(creating);
  }
  if (action == "update") {
    auto updating = update(std::move(args));
    co_return co_await std::move(updating);
  }
  co_return std::unexpected(ToolError::msg("invalid action " + base::quoted_literal(action) +
                                           ": use catalog, test_trigger, create, or update"));
}

runtime::Task<ToolResult> FlowsTool::catalog(FlowsArgs args) {
  proto::GetFlowCatalogRequest request;
  request.set_user_id(user_id_);
  // value_or returns a new vector by value, which the range-for keeps alive for the whole loop.
  // Without providers the loop adds nothing, and the request asks for the overview.
  for (const std::string& p : args.providers.value_or(std::vector<std::string>{})) request.add_providers(p);
  auto reading = client_.get_flow_catalog(std::move(request));
  base::Result<proto::FlowCatalog> answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(map_flow_rpc_error("catalog", answer.error()));
  co_return answer->catalog_json();
}

runtime::Task<ToolResult> FlowsTool::test_trigger(FlowsArgs args) {
  // The first blank one of the three is named.
  auto checked = require_nonempty("provider", args.provider);
  // Each check runs only while the previous ones passed, so an error once set is not overwritten.
  if (checked) checked = require_nonempty("tool", args.tool);
  if (checked) checked = require_nonempty("connection_id", args.connection_id);
  if (!checked) co_return std::unexpected(checked.error());
  proto::TestFlowTriggerRequest request;
  request.set_user_id(user_id_);
  // These dereferences depend on the checks above, which let only present, non-blank values
  // through. The values are sent as given, spaces included.
  request.set_provider(*args.provider);
  request.set_tool(*args.tool);
  request.set_connection_id(*args.connection_id);
  request.set_input_json(input_json(args.input));
  request.set_records(args.records.value_or(""));
  for (const std::string& field : args.id.value_or(std::vector<std::string>{})) request.add_id_fields(field);
  auto testing = client_.test_flow_trigger(std::move(request));
  base::Result<proto::FlowTriggerTest> answer = co_await std::move(testing);
  if (!answer) co_return std::unexpected(map_flow_rpc_error("test_trigger", answer.error()));
  co_return answer->result_json();
}

runtime::Task<ToolResult> FlowsTool::create(FlowsArgs args) {
  auto ops = ops_json(args.ops);
  if (!ops) co_return std::unexpected(ops.error());
  proto::CreateFlowRequest request;
  // A missing or blank title is sent as an empty string and left to the manager; it is not an
  // error here.
  request.set_display_name(trimmed(args.display_name));
  request.set_ops_json(std::move(*ops));
  request.set_user_id(user_id_);
  manager::client::Provenance provenance{session_id_, ""};
  auto creating = client_.create_flow(std::move(request), std::move(provenance));
  base::Result<proto::FlowToolResult> answer = co_await std::move(creating);
  if (!answer) co_return std::unexpected(map_flow_rpc_error("create", answer.error()));
  // A request that went through but whose ops did not apply is an ordinary result and not a
  // ToolError. The model gets the reason together with the next step, and that step has to be
  // another create because there is no id to update.
  if (!answer->applied()) {
    // Nothing was saved, so there is no flow to update: the model fixes the
    // ops and creates again.
    co_return format_result("Created flow.", *answer, kCreateNotApplied) +
        "\n\nNothing was saved. Fix the ops and retry flows(action=\"create\", display_name=..., ops=...).";
  }
  std::string out = format_result("Created flow.", *answer, kUpdateNotApplied);
  // The hint needs an id to be usable, so it is left out when the manager returned none. It steers
  // later edits to update, which keeps the model from creating the same automation twice.
  if (!answer->flow_id().empty()) {
    out += "\n\nFurther edits: flows(action=\"update\", flow_id=\"" + answer->flow_id() +
           "\", ops=...). Do not call create again for this automation.";
  }
  co_return out;
}

runtime::Task<ToolResult> FlowsTool::update(FlowsArgs args) {
  // The trimmed id is the one that is sent. It is checked before the ops, so a call that lacks
  // both is told about flow_id first.
  const std::string flow_id = trimmed(args.flow_id);
  if (flow_id.empty()) co_return std::unexpected(ToolError::msg("flow_id is required"));
  auto ops = ops_json(args.ops);
  if (!ops) co_return std::unexpected(ops.error());
  proto::UpdateFlowRequest request;
  request.set_flow_id(flow_id);
  // An omitted name and a blank one look the same to the manager: both arrive as an empty string.
  request.set_display_name(trimmed(args.display_name));
  request.set_ops_json(std::move(*ops));
  request.set_user_id(user_id_);
  manager::client::Provenance provenance{session_id_, ""};
  auto updating = client_.update_flow(std::move(request), std::move(provenance));
  base::Result<proto::FlowToolResult> answer = co_await std::move(updating);
  if (!answer) co_return std::unexpected(map_flow_rpc_error("update", answer.error()));
  std::string out = format_flow_tool_result(answer->applied() ? "Updated flow draft." : kUpdateNotApplied, *answer);
  // Unlike a refused create, the draft still exists here, so the advice is to repeat the update on
  // the same flow and not to start a new one.
  if (!answer->applied()) {
    out += "\n\nThe draft was not modified. Fix the ops and retry flows(action=\"update\", flow_id=\"" +
           answer->flow_id() + "\", ops=...) — do not create another flow.";
  }
  co_return out;
}

}  // namespace agent::tools::integrations
