// The card-and-pause protocol: how a tool call that needs a person's decision
// (a question, a proposal card, a secret request, a connector suggestion)
// reaches the user and ends when nobody has answered yet. The tool sends one
// AskUser request; the manager answers "completed" (the answer is known),
// "denied" or "paused" (the card waits). A pause publishes the paused tool
// event, writes the session's pause checkpoint and ends the call with the
// typed pause result, which stops the gate and ends the run as paused; a
// later run completes the call from the manager's record.
//
// Shared by every family that shows cards. Runs on the loop, inside the
// calling tool's gated call (which holds the gate exclusively).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/frame/agent_tool.h"
#include "base/error.h"
#include "manager/client.h"
#include "proto/workspace_manager.h"
#include "runtime/task.h"
#include "telemetry/log.h"

namespace agent::tools {

// The run a card belongs to: the chat session and the assistant message are
// the AskUser call's provenance and name the paused event; all three go into
// the pause checkpoint.
struct RunIds {
  std::string session_id;
  std::string assistant_message_id;
  std::string user_message_id;
};

// A paused call as its checkpoint records it.
struct PausedCall {
  RunIds run;
  std::string tool_call_id;  // the manager's id of the paused call
  std::string kind;          // "ask" for every card
};

// Where the session's pause checkpoint is kept (one per session; a write
// replaces the earlier one). The assembly supplies the store of the
// workspace root; tests supply their own.
class PauseCheckpoints {
 public:
  virtual ~PauseCheckpoints() = default;
  virtual runtime::Task<base::Result<void>> write(PausedCall call) = 0;
  // Removes the session's checkpoint; a failure is the store's to log.
  virtual runtime::Task<void> clear(std::string session_id) = 0;
};

// What every card tool of a run holds: a clone of the run's client, its ids
// and its checkpoint store.
struct CardRun {
  manager::WorkspaceManagerClient client;
  RunIds ids;
  std::shared_ptr<PauseCheckpoints> checkpoints;
};

// How one caller words the protocol's texts.
struct CardCall {
  std::string tool_name;       // the paused event's tool name ("ask", "save_skill", ...)
  std::string tool_arguments;  // stands for the call's arguments in the paused event
  std::string failure_prefix;  // "{prefix}: {error}" and "{prefix}: unexpected status {status}"
  std::string_view checkpoint_warning;
};

inline constexpr std::string_view kCardCheckpointWarning = "failed to write card pause checkpoint";
inline constexpr std::string_view kAskCheckpointWarning = "failed to write ask pause checkpoint";
inline constexpr std::string_view kPausedToolStatus = "paused";
inline constexpr std::string_view kCheckpointKindAsk = "ask";

// The words of a card tool (save_skill, workspace, ...): its own name in
// every text.
CardCall card_call(std::string tool_name, std::string tool_arguments);

// Sends the request and ends the call by the answer: "answered: {message}"
// for "completed", the typed denial "Ask denied ({reason}): {message}" for
// "denied" (both remove the session's checkpoint), the typed pause result
// for "paused" with a call id, after the event and the checkpoint. A pause
// whose checkpoint cannot be written is a tool error instead: no later run
// could resume it.
runtime::Task<ToolResult> ask_card_and_pause(proto::AskUserRequest request, CardRun run, CardCall call);

// "Ask denied ({reason}): {message}", with "denied" and "user declined this
// ask" for a blank reason or message (both trimmed).
std::string format_ask_denied(std::string_view decision_code, std::string_view message);

// "Tool call denied ({reason}): {message}", with "denied" and "tool call
// denied" for a blank reason or message (both trimmed): the text of an action
// a policy gate refused. With `log`, the refusal is logged there at warn.
std::string format_policy_denied(std::string_view reason, std::string_view message,
                                 const telemetry::Logger* log = nullptr);

// The pause result: the marker followed by the call id, typed as a pause.
ToolError pause_result(std::string_view tool_call_id);

// One question as the AskUser request carries it: the first question's four
// fields in tags 1 to 4, every question in tag 5.
proto::AskQuestionItem question_item(std::string question, std::string kind, std::vector<std::string> options,
                                     bool allow_custom);
// A single-select card question without custom answers: tags 1 to 5.
proto::AskUserRequest single_select_card(const std::string& question, std::initializer_list<std::string_view> options);

}  // namespace agent::tools
