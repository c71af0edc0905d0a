// Whether a run continues a tool call that an earlier run paused, and the
// texts that continue it. The pure rules live here; AgentRunner::detect_resume
// asks the manager and the pause checkpoint.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner {

struct Resume {
  std::optional<std::string> continuation;  // the user text that continues the run
  std::optional<std::string> resume_kind;   // the paused tool's name, when known
  std::optional<std::string> tool_result;   // the text now stored as the paused call's result
  bool is_resume = false;                   // a paused tool call id was found

  bool operator==(const Resume&) const = default;
};

// What the manager's row of the paused call means for this run.
enum class ResumeAction {
  Continue,      // the decision is final; continue with the continuation text
  Retry,         // nothing decided here (a failed lookup): the message stays queued
  StillPending,  // the call still waits for the person: end, keep the checkpoint
  Stop,          // the row cannot continue the run: end the turn "stopped"
};

struct ResumeDecision {
  ResumeAction action = ResumeAction::Stop;
  bool clear_checkpoint = false;
  std::optional<std::string> tool_result;
  std::optional<std::string> continuation;
  std::string log_message;  // the warning that names the road; empty for a completed call
};

// The decision for a row that was found, by its exact (case-sensitive)
// status word and summary.
ResumeDecision decide_resume(std::string_view status, std::string_view result_summary,
                             const std::optional<std::string>& resume_kind);

// The text in debug form: double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text);

// The continuation after a completed call: the `ask` form or the generic one
// naming the tool ("run_tool" when unknown).
std::string completed_continuation(std::string_view summary, const std::optional<std::string>& resume_kind);

// The user-facing text of a resumed turn that cannot go on.
inline constexpr std::string_view kResumeFailedText =
    "This paused step could not be resumed. Please send your message again.";

}  // namespace runner
