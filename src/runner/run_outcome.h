// What a run hands back to the drain loop: a RunOutcome, or an error that may
// be a model error (the agent run itself failed). Also the state the event
// drain of one run collects (RunDrain) and the pure rules that turn it into
// the run's result and that word an agent error for the user.
//
// Plain values and pure functions (apart from two log lines); safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "project_fs/file_conflicts.h"
#include "proto/workspace_manager.h"
#include "runner/session_turn.h"
#include "session/session.h"

namespace runner {

struct RunOutcome {
  // The session brought up to date with the run, for the drain loop to keep
  // warm; absent when the next run must load it again.
  std::optional<session::Session> session;
  std::vector<project_fs::FileConflictInfo> file_conflicts;
  // The run could not tell yet whether a paused call was decided (the
  // manager did not answer): the message goes back to the queue and waits
  // for the next ping instead of being closed.
  bool requeue_message = false;
  // The run's end marked the user message "done" before compacting: the
  // drain loop does not send it again.
  bool user_message_done = false;
};

// A model error is an error whose outermost link is exactly "agent error",
// around the agent's own text, so it reads "agent error: <text>".
inline constexpr std::string_view kModelErrorContext = "agent error";
base::Error model_error(std::string text);
bool is_model_error(const base::Error& err);

struct RunDrain {
  std::vector<proto::AgentRunStepInput> steps;
  std::string text;          // the assistant text streamed in the run
  std::string text_segment;  // text not yet recorded as a message step
  std::optional<std::string> error;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool completed = false;          // the done event was handled and the session updated
  bool model_error = false;        // `error` came from the agent run itself
  bool paused = false;             // waiting for a person's decision on a tool call
  bool compacted = false;          // the in-memory session no longer matches the manager's
  bool user_message_done = false;  // the compaction step marked the user message "done"
  // The run's calls whose own output was stored as a tool exchange: call id
  // to its step in `steps`.
  std::unordered_map<std::string, size_t> stored_outputs;

  // An error wins; then a pause (no session); else a completed run, which
  // keeps the turn's session only when it completed without compacting.
  base::Result<RunOutcome> into_outcome(SessionTurn turn, std::vector<project_fs::FileConflictInfo> conflicts) &&;
};

namespace agent_runner {

// The assistant message's status word ("stopped", always) and user-facing
// text for an agent run that ended on `error_text`: empty for a pause, the
// denial sentence for a denial, else the public wording of the error.
std::pair<std::string, std::string> error_finalize_status(std::string_view error_text);

}  // namespace agent_runner
}  // namespace runner
