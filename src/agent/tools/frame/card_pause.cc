/*
 * Sends a card request to the manager and turns the answer into the calling tool's result.
 * ask_card_and_pause carries the protocol; the small builders beside it make its requests, its
 * CardCall wording and its denial and pause texts. Only a completed answer comes back as a value:
 * denial, pause and failure all travel as a ToolError in the unexpected arm. For a pause the order
 * is event, then checkpoint, then pause result, so the run is not told to wait before its
 * checkpoint is written.
 */
#include "agent/tools/frame/card_pause.h"

#include <utility>

#include "agent/tools/frame/paused_event.h"
#include "base/utf8.h"
#include "llm/tool.h"
#include "telemetry/log.h"

namespace agent::tools {
namespace {

const telemetry::Logger log{"agent::tools"};

constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kDenied = "denied";
constexpr std::string_view kPaused = "paused";

}  // namespace

CardCall card_call(std::string tool_name, std::string tool_arguments) {
  CardCall call;
  // Copied before the next line moves tool_name away; swapped, the prefix would be taken from a
  // moved-from string.
  call.failure_prefix = tool_name;
  call.tool_name = std::move(tool_name);
  call.tool_arguments = std::move(tool_arguments);
  // The field is a view, so whatever is assigned must outlive the call; this constant has static
  // storage.
  call.checkpoint_warning = kCardCheckpointWarning;
  return call;
}

std::string format_ask_denied(std::string_view decision_code, std::string_view message) {
  std::string_view reason = base::trim(decision_code);
  std::string_view text = base::trim(message);
  if (reason.empty()) reason = "denied";
  if (text.empty()) text = "user declined this ask";
  return "Ask denied (" + std::string(reason) + "): " + std::string(text);
}

std::string format_policy_denied(std::string_view reason_text, std::string_view message_text,
                                 const telemetry::Logger* log) {
  std::string reason(base::trim(reason_text));
  std::string message(base::trim(message_text));
  if (reason.empty()) reason = "denied";
  if (message.empty()) message = "tool call denied";
  // Logs the values after trimming and defaulting, so the entry matches the returned text: a blank
  // reason is logged as "denied".
  if (log != nullptr) log->warn("run_tool denied by policy gate", {{"decision_code", reason}, {"message", message}});
  return "Tool call denied (" + reason + "): " + message;
}

ToolError pause_result(std::string_view tool_call_id) {
  return ToolError::pause(std::string(llm::kPauseMarker) + std::string(tool_call_id));
}

proto::AskQuestionItem question_item(std::string question, std::string kind, std::vector<std::string> options,
                                     bool allow_custom) {
  proto::AskQuestionItem item;
  item.set_question(std::move(question));
  item.set_kind(std::move(kind));
  for (std::string& option : options) item.add_options(std::move(option));
  item.set_allow_custom(allow_custom);
  return item;
}

proto::AskUserRequest single_select_card(const std::string& question, std::initializer_list<std::string_view> options) {
  std::vector<std::string> choices;
  for (std::string_view o : options) choices.emplace_back(o);
  proto::AskUserRequest request;
  request.set_question(question);
  request.set_kind("single_select");
  // Copies each option, since the choices are moved into the nested question below and must still
  // be whole here.
  for (const std::string& c : choices) request.add_options(c);
  request.set_allow_custom(false);
  *request.add_questions() = question_item(question, "single_select", std::move(choices), false);
  return request;
}

runtime::Task<ToolResult> ask_card_and_pause(proto::AskUserRequest request, CardRun run, CardCall call) {
  // The ids are copied, not moved, because the checkpoint and the event need them after the
  // answer.
  manager::client::Provenance provenance{run.ids.session_id, run.ids.assistant_message_id};
  auto asking = run.client.ask_user_with_provenance(std::move(request), std::move(provenance));
  base::Result<proto::AskUserResult> answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(ToolError::internal(call.failure_prefix + ": " + answer.error().display()));

  // Refers into `answer`, which lives in the coroutine frame and so stays valid across the awaits
  // below.
  const std::string& status = answer->status();
  if (status == kCompleted || status == kDenied) {
    // The session waits for nothing now: an older pause of it is over.
    auto clearing = run.checkpoints->clear(run.ids.session_id);
    co_await std::move(clearing);
    if (status == kCompleted) co_return "answered: " + answer->message();
    co_return std::unexpected(ToolError::denial(format_ask_denied(answer->decision_code(), answer->message())));
  }
  // A pause without a call id cannot be resumed, so it ends as an error too: for save_skill,
  // "save_skill: unexpected status paused".
  if (status != kPaused || answer->tool_call_id().empty()) {
    co_return std::unexpected(ToolError::msg(call.failure_prefix + ": unexpected status " + status));
  }

  const std::string tool_call_id = answer->tool_call_id();
  auto publishing =
      publish_paused_tool_event(run.client, run.ids.session_id, run.ids.assistant_message_id, tool_call_id,
                                call.tool_name, call.tool_arguments, std::string(kPausedToolStatus));
  co_await std::move(publishing);
  PausedCall paused{run.ids, tool_call_id, std::string(kCheckpointKindAsk)};
  auto writing = run.checkpoints->write(std::move(paused));
  base::Result<void> written = co_await std::move(writing);
  if (!written) {
    // Without its checkpoint no later run would complete the call: the run
    // goes on with a tool error rather than waiting for ever.
    telemetry::Fields fields = {{"error", written.error().to_string()}};
    // Compared by text: the shared warning does not say which tool failed, so the name is added; a
    // caller with its own warning gets only the error field.
    if (call.checkpoint_warning == kCardCheckpointWarning) fields.push_back({"tool", call.tool_name});
    log.warn(call.checkpoint_warning, std::move(fields));
    co_return std::unexpected(ToolError::msg(call.failure_prefix +
                                             ": the card was shown, but this run cannot wait for the answer "
                                             "(its pause could not be saved). Go on without it."));
  }
  co_return std::unexpected(pause_result(tool_call_id));
}

}  // namespace agent::tools
