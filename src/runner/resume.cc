/*
 * Maps the status word of a paused tool call to what the run does next. A completed call continues
 * with its summary quoted in a text that depends on the kind of tool, a refused or failed one
 * continues with a fixed sentence, and a pending one waits. Any other word stops the run.
 */
#include "runner/resume.h"

#include "agent/tools/frame/card_pause.h"
#include "agent/tools/integrations/run_tool.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace runner {

std::string debug_quoted(std::string_view text) { return base::byte_quoted(text); }

std::string completed_continuation(std::string_view summary, const std::optional<std::string>& resume_kind) {
  const std::string quoted = debug_quoted(summary);
  if (resume_kind && *resume_kind == agent::tools::kCheckpointKindAsk) {
    return "The user answered the previous `ask` tool call with: " + quoted +
           ". Treat these answers as final. Do not ask again or request confirmation. Proceed with the task "
           "immediately.";
  }
  // Without a known kind the text names the run tool.
  const std::string tool = resume_kind ? *resume_kind : std::string(agent::tools::integrations::kCheckpointKindRunTool);
  return "The previous `" + tool + "` tool call completed with: " + quoted + ". Continue using this result.";
}

ResumeDecision decide_resume(std::string_view status, std::string_view result_summary,
                             const std::optional<std::string>& resume_kind) {
  ResumeDecision d;
  if (status == "completed") {
    d.clear_checkpoint = true;
    // Trimming serves only this test; a summary with real text is passed on with its blanks. The
    // checkpoint is cleared in both cases.
    if (base::trim(result_summary).empty()) {
      d.action = ResumeAction::Stop;
      d.log_message = "resume: completed tool call has empty result_summary; skipping agent spawn";
      return d;
    }
    d.action = ResumeAction::Continue;
    d.tool_result = std::string(result_summary);
    d.continuation = completed_continuation(result_summary, resume_kind);
    return d;
  }
  if (status == "denied" || status == "failed" || status == "expired" || status == "rejected") {
    d.action = ResumeAction::Continue;
    d.clear_checkpoint = true;
    std::string result = "The user " + std::string(status) + " this tool call.";
    // Copies the sentence before it is moved into tool_result below. For "denied" it reads "The
    // user denied this tool call. Continue accordingly."
    d.continuation = result + " Continue accordingly.";
    d.tool_result = std::move(result);
    d.log_message = "resume: tool call not approved; patched with rejection message";
    return d;
  }
  if (status == "paused" || status == "executing") {
    // clear_checkpoint stays false, so the paused call can still be resumed later.
    d.action = ResumeAction::StillPending;
    d.log_message = "resume: tool call still pending; skipping agent spawn to avoid re-ask";
    return d;
  }
  // Matching is exact, so "Completed" ends here too, and the checkpoint is kept.
  d.action = ResumeAction::Stop;
  d.log_message = "resume: unexpected status; skipping agent spawn";
  return d;
}

}  // namespace runner
