/*
 * Puts the question of whether a desktop call may reach its apps to the manager and folds the
 * answers into one outcome. Targets are taken in order, and the first answer other than "allowed"
 * ends the call, so an Allowed outcome means each target was cleared now or earlier in the run.
 * The set of allowed keys is the state carried between calls. A pause hands out its marker only
 * after the checkpoint is written.
 */
#include "agent/tools/desktop/computer_gate.h"

#include "agent/tools/frame/card_pause.h"
#include "agent/tools/frame/paused_event.h"
#include "base/utf8.h"
#include "llm/tool.h"
#include "telemetry/log.h"

namespace agent::tools::desktop {
namespace {

const telemetry::Logger log{"agent::tools::mcp::computer_approvals"};

using computer_use::AppGateOutcome;

// Double quotes and backslashes escaped, as the status appears in a text.
std::string quoted_status(std::string_view status) {
  std::string out = "\"";
  for (char c : status) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

runtime::Task<AppGateOutcome> ComputerAppGate::authorize(
    std::vector<std::pair<computer_use::AppTarget, std::string>> targets, std::string tool_arguments) {
  std::set<std::string> asked;
  for (auto& [target, action] : targets) {
    // The first action given for a key is the one sent: Mail with click and then type_text asks
    // once, for click.
    if (!asked.insert(target.key).second) continue;
    if (is_allowed(target.key)) continue;
    proto::AuthorizeComputerAppRequest request;
    request.set_app_key(target.key);
    request.set_app_name(target.label);
    request.set_action(action);
    manager::client::Provenance provenance{ids_.session_id, ids_.assistant_message_id};
    auto asking = client_.authorize_computer_app(std::move(request), std::move(provenance));
    base::Result<proto::AuthorizeComputerAppResult> answer = co_await std::move(asking);
    if (!answer) {
      co_return AppGateOutcome{AppGateOutcome::Kind::Failed,
                               "computer: approval check failed for " + target.label + ": " + answer.error().display()};
    }
    const std::string& status = answer->status();
    if (status == "allowed") {
      // Kept even when a later target stops this call. Denials are not kept, so the next call asks
      // again.
      allowed_.insert(target.key);
      continue;
    }
    if (status == "denied") {
      const std::string message =
          answer->message() + " Do not try to reach " + target.label + " another way; tell the user.";
      co_return AppGateOutcome{AppGateOutcome::Kind::Denied,
                               format_policy_denied(answer->decision_code(), message, &log)};
    }
    // The event, the checkpoint and the marker all carry this id, so a pause without one falls
    // through to the unexpected status below.
    if (status == "paused" && !answer->tool_call_id().empty()) {
      log.info("computer: waiting for the user to allow the app",
               {{"tool_call_id", answer->tool_call_id()}, {"bundle_id", target.key}});
      // The arguments can be moved out inside the loop because this branch returns.
      auto pausing = pause(answer->tool_call_id(), std::move(tool_arguments));
      co_return co_await std::move(pausing);
    }
    log.warn("computer: unexpected approval status", {{"status", status}, {"bundle_id", target.key}});
    co_return AppGateOutcome{AppGateOutcome::Kind::Failed,
                             "computer: unexpected approval status " + quoted_status(status) + " for " + target.label};
  }
  co_return AppGateOutcome::allowed();
}

runtime::Task<AppGateOutcome> ComputerAppGate::pause(std::string tool_call_id, std::string tool_arguments) {
  auto publishing = publish_paused_tool_event(client_, ids_.session_id, ids_.assistant_message_id, tool_call_id,
                                              std::string(kComputerToolName), std::move(tool_arguments),
                                              std::string(kWaitingApproval));
  co_await std::move(publishing);
  // The id is copied here, not moved, because the marker at the end still needs it.
  PausedCall paused{ids_, tool_call_id, std::string(kComputerCheckpointKind)};
  auto writing = checkpoints_->write(std::move(paused));
  base::Result<void> written = co_await std::move(writing);
  if (!written) {
    // Without its checkpoint no later run would take the decision up: the
    // run goes on with an error instead of waiting for ever.
    log.warn(kComputerCheckpointWarning, {{"error", written.error().to_string()}});
    co_return AppGateOutcome{AppGateOutcome::Kind::Failed,
                             "computer: the app approval was requested, but this run cannot wait for the decision "
                             "(its pause could not be saved). Go on without that app."};
  }
  co_return AppGateOutcome{AppGateOutcome::Kind::Paused, std::string(llm::kPauseMarker) + tool_call_id};
}

}  // namespace agent::tools::desktop
