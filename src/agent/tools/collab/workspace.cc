/*
 * Serves the model's lookups about the workspace, with one action per kind. WorkspaceTool::call
 * normalizes the action and awaits the matching private coroutine; the lookups send a request to
 * the manager and render the answer as plain text through the format functions. request_secret
 * differs: it checks its arguments, then puts a card before the user and waits for the outcome
 * through ask_card_and_pause. The members set at construction (run context, project id,
 * interactive flag) are read but not changed by the actions.
 */
#include "agent/tools/collab/workspace.h"

#include <utility>

#include "agent/tools/frame/schedule_text.h"
#include "base/json.h"
#include "base/utf8.h"

namespace agent::tools::collab {
namespace {

constexpr std::string_view kWorkspaceDescription =
    "Read this workspace's context. Set action to: me: the user you are talking to (user_id, name, email, "
    "role, timezone), the company, and the current project. members: project members with user_id and timezone; "
    "tag someone with <<user:USER_ID>> and use their timezone when timing things for them. people: everyone "
    "in the workspace, same fields. Use it to find the user_id of someone who is not in this project or chat. "
    "secrets: names of the workspace secrets (values are never shown). Flows use them as {{ secrets.NAME "
    "}} in step inputs and secrets.NAME in code steps. request_secret: ask the user to enter a secret (name "
    "+ reason). They type it into a private card that saves it; you only learn whether it was saved, never "
    "the value. Check action=secrets first so you don't ask for one that exists. Never ask for secret values "
    "in chat. flows: list company flows (id, name, status). flow: one flow by flow_id: name, trigger input "
    "help, and the current graph with node ids (read before flows action=update). schedules: list this project's "
    "prompt and flow schedules.";

constexpr std::string_view kNoPerson =
    "request_secret needs a person in the chat; this run has none. Tell the user which secret to add in Settings "
    "\u2192 Secrets.";

// Letters, digits and underscores, 1 to 255 bytes, letter case kept.
bool valid_secret_name(std::string_view name) {
  // The limit is in bytes, but since the loop below admits ASCII only, bytes and characters agree
  // for an accepted name.
  if (name.empty() || name.size() > kSecretNameMaxBytes) return false;
  for (const char c : name) {
    // Explicit ranges keep the test independent of the locale, and each byte of a non-ASCII letter
    // falls outside them. A digit may come first: "2FA_KEY" passes, "MY-KEY" does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Ends without a newline, so callers add their own separator or further lines.
std::string flow_block(const proto::FlowSummary& flow) {
  return "id: " + flow.flow_id() + "\nname: " + flow.display_name() + "\nstatus: " + flow.status() +
         "\npublished: " + (flow.published() ? "true" : "false");
}

// Puts the action in front of the error, as in "workspace(action=flows): ...", so that the model
// can tell which lookup failed.
ToolError rpc_failure(std::string_view action, const base::Error& error) {
  return ToolError::internal("workspace(action=" + std::string(action) + "): " + error.display());
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Just the action is a plain string; the other arguments are optional because each belongs
// to a single action, and the coroutine for that action checks that it is there.
const Fields<WorkspaceArgs>& WorkspaceArgs::fields() {
  static const Fields<WorkspaceArgs> table =
      Fields<WorkspaceArgs>()
          .field("action", &WorkspaceArgs::action,
                 Prop()
                     .enumerate({"me", "members", "people", "secrets", "request_secret", "flows", "flow", "schedules"})
                     .describe("Which lookup to perform."))
          .field("flow_id", &WorkspaceArgs::flow_id, "action=flow. Flow id.")
          .field("name", &WorkspaceArgs::name,
                 Prop()
                     .max_length(kSecretNameMaxBytes)
                     .describe(
                         "action=request_secret. Secret name: letters, digits and underscores, e.g. STRIPE_API_KEY."))
          .field("reason", &WorkspaceArgs::reason,
                 Prop()
                     .max_length(kSecretReasonMaxChars)
                     .describe(
                         "action=request_secret. One short sentence, shown to the user, on what the secret is for."));
  return table;
}

std::string format_user(const proto::WorkspaceUser& user) {
  // A user without a name is listed by email. The next line then leaves out the bracketed email,
  // which would otherwise appear twice.
  std::string line = "- " + (user.name().empty() ? user.email() : user.name());
  if (!user.name().empty() && !user.email().empty()) line += " <" + user.email() + ">";
  line += " | user_id: " + user.user_id();
  if (!user.role().empty()) line += " | role: " + user.role();
  // The timezone is always printed, with "unknown" for an empty one, whereas an empty role drops
  // its part of the line.
  line += " | timezone: " + (user.timezone().empty() ? std::string("unknown") : user.timezone());
  return line;
}

std::string format_members(const google::protobuf::RepeatedPtrField<proto::WorkspaceUser>& users) {
  if (users.empty()) return "No members found.";
  std::string out = std::to_string(users.size()) + " member(s). Tag someone with <<user:USER_ID>>.\n";
  for (const proto::WorkspaceUser& user : users) out += format_user(user) + "\n";
  // Each person's line ends in a newline; this removes the last one.
  return std::string(base::trim_end(out));
}

std::string format_secrets(const proto::WorkspaceInfo& info) {
  if (info.secrets().empty()) return "No workspace secrets yet. Ask for one with action=request_secret.";
  std::string out = std::to_string(info.secrets().size()) + " secret(s) (names only; values are never shown):\n";
  for (const proto::WorkspaceSecret& secret : info.secrets()) {
    out += "- " + secret.name();
    if (!secret.created_at().empty()) out += " (created " + secret.created_at() + ")";
    out += "\n";
  }
  out += "Use {{ secrets.NAME }} in flow step inputs and secrets.NAME in code steps.";
  return out;
}

std::string format_me(const proto::WorkspaceInfo& info) {
  // A run that no person started has no me entry; the text says so, and company and project still
  // follow.
  std::string out = info.has_me() ? "You are talking to:\n" + format_user(info.me()) + "\n"
                                  : std::string("No person started this run (flow or scheduled run).\n");
  out += "company: " + info.company_name() + "\n";
  // The id decides whether there is a project, not the name, so a project with an empty name is
  // still shown with its id.
  if (!info.project_id().empty()) {
    out += "project: " + info.project_name() + " (" + info.project_id() + ")";
  } else {
    out += "project: none";
  }
  return out;
}

std::string_view WorkspaceTool::description() const { return kWorkspaceDescription; }

runtime::Task<ToolResult> WorkspaceTool::call(WorkspaceArgs args, llm::ToolCallContext) {
  // Case and outer whitespace are forgiven: " Me " becomes "me". From here on the normalized form
  // is used, in the error for an unknown action too.
  std::string action = base::to_lower_ascii(base::trim(args.action));
  if (action == "me" || action == "members" || action == "people" || action == "secrets") {
    // Moving the action out is fine because this branch returns and nothing later reads it.
    auto running = info(std::move(action));
    co_return co_await std::move(running);
  }
  if (action == "flows") {
    auto running = list_flows();
    co_return co_await std::move(running);
  }
  if (action == "flow") {
    // get_flow takes its argument by reference. args lives in this coroutine's frame, which stays
    // in place until the awaited task is done; starting the task without awaiting it here would
    // leave the reference dangling. The same holds for request_secret below.
    auto running = get_flow(args.flow_id);
    co_return co_await std::move(running);
  }
  if (action == "schedules") {
    auto running = list_schedules();
    co_return co_await std::move(running);
  }
  if (action == "request_secret") {
    auto running = request_secret(args);
    co_return co_await std::move(running);
  }
  co_return std::unexpected(ToolError::msg("invalid action " + base::quoted_literal(action) +
                                           ": use me, members, people, secrets, request_secret, flows, flow, or "
                                           "schedules"));
}

// The action arrives by value, so the coroutine owns it across the await; it is needed afterwards
// for the error text and to pick the format.
runtime::Task<ToolResult> WorkspaceTool::info(std::string action) const {
  proto::GetWorkspaceInfoRequest request;
  // The action word doubles as the section name in the request, so renaming an action also changes
  // what is asked of the manager.
  request.set_section(action);
  request.set_project_id(project_id_);
  // Names the session and assistant message on whose behalf the information is read.
  manager::client::Provenance provenance{run_.ids.session_id, run_.ids.assistant_message_id};
  auto asking = run_.client.get_workspace_info_with_provenance(std::move(request), std::move(provenance));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(rpc_failure(action, answer.error()));
  if (action == "me") co_return format_me(*answer);
  if (action == "secrets") co_return format_secrets(*answer);
  // Reached for both members and people: the answer carries either group in the same field, and
  // the section sent above tells them apart.
  co_return format_members(answer->members());
}

runtime::Task<ToolResult> WorkspaceTool::list_flows() const {
  auto listing = run_.client.list_flows(proto::ListFlowsRequest());
  auto answer = co_await std::move(listing);
  if (!answer) co_return std::unexpected(rpc_failure("flows", answer.error()));
  if (answer->flows().empty()) co_return std::string("No flows found.");
  std::string out = std::to_string(answer->flows().size()) + " flow(s):\n";
  for (int i = 0; i < answer->flows().size(); ++i) {
    // Separator between blocks only, so a single flow is shown without one.
    if (i > 0) out += "\n---\n";
    out += flow_block(answer->flows(i));
  }
  co_return out;
}

runtime::Task<ToolResult> WorkspaceTool::get_flow(const std::optional<std::string>& flow_id) const {
  // A missing flow_id and a blank one both end up empty here and get the same error, before a
  // request is made.
  const std::string id = flow_id ? std::string(base::trim(*flow_id)) : std::string();
  if (id.empty()) co_return std::unexpected(ToolError::msg("flow_id is required"));
  proto::GetFlowRequest request;
  request.set_flow_id(id);
  auto getting = run_.client.get_flow(std::move(request));
  auto flow = co_await std::move(getting);
  if (!flow) co_return std::unexpected(rpc_failure("flow", flow.error()));
  co_return flow_block(*flow) + "\n" + flow->trigger_input_help() +
      "\nfields_json: " + flow->trigger_input_fields_json() + "\ngraph: " + flow->graph_json();
}

runtime::Task<ToolResult> WorkspaceTool::list_schedules() const {
  // Having no project is an ordinary answer, not an error, and no request is sent for it.
  if (project_id_.empty()) co_return std::string("This chat has no project, so it has no schedules.");
  proto::GetSchedulesRequest request;
  request.set_project_id(project_id_);
  auto getting = run_.client.get_schedules(std::move(request));
  auto answer = co_await std::move(getting);
  if (!answer) co_return std::unexpected(rpc_failure("schedules", answer.error()));
  co_return format_schedules_list(answer->schedules());
}

runtime::Task<ToolResult> WorkspaceTool::request_secret(const WorkspaceArgs& args) const {
  // Comes before the argument checks: without a person to fill in the card, correcting the name or
  // reason would not help, so the model is told at once to point the user to Settings.
  if (!interactive_) co_return std::unexpected(ToolError::msg(std::string(kNoPerson)));
  const std::string name = args.name ? std::string(base::trim(*args.name)) : std::string();
  // A missing name has become an empty string, which valid_secret_name refuses, so this covers
  // that case as well.
  if (!valid_secret_name(name)) {
    co_return std::unexpected(ToolError::msg("name must be letters, digits and underscores only, e.g. STRIPE_API_KEY"));
  }
  const std::string reason = args.reason ? std::string(base::trim(*args.reason)) : std::string();
  if (reason.empty()) co_return std::unexpected(ToolError::msg("reason is required"));
  // Counts Unicode scalars, not bytes: 200 two-byte letters take 400 bytes and still pass. The
  // message below repeats the number, so it must follow kSecretReasonMaxChars.
  if (base::count_scalars(reason) > kSecretReasonMaxChars) {
    co_return std::unexpected(ToolError::msg("reason must be at most 200 characters"));
  }
  proto::AskUserRequest request = single_select_card(reason, {"Saved", "Skip"});
  request.set_secret_name(name);
  // The call recorded with the card is rebuilt from the checked, trimmed values, so it matches
  // what the card was made from and leaves out unrelated arguments such as flow_id.
  base::Json arguments = base::Json::object();
  arguments["action"] = "request_secret";
  arguments["name"] = name;
  arguments["reason"] = reason;
  auto asking = ask_card_and_pause(std::move(request), run_, card_call("workspace", base::to_compact(arguments)));
  co_return co_await std::move(asking);
}

}  // namespace agent::tools::collab
