#include "runner/run_outcome.h"

#include "error_public/error_public.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner"};

constexpr std::string_view kPauseMarker = "\x01nivra.paused:";
constexpr std::string_view kDenialMarker = "\x01nivra.denied";
constexpr std::string_view kDeniedText = "This action was denied by policy or the user.";

}  // namespace

base::Error model_error(std::string text) {
  return base::Error(std::move(text)).context(std::string(kModelErrorContext));
}

bool is_model_error(const base::Error& err) { return err.chain().size() >= 2 && err.outermost() == kModelErrorContext; }

base::Result<RunOutcome> RunDrain::into_outcome(SessionTurn turn,
                                                std::vector<project_fs::FileConflictInfo> conflicts) && {
  if (error) {
    if (model_error) return base::fail(runner::model_error(std::move(*error)));
    return base::fail(std::move(*error));
  }
  if (paused) {
    log.info("run_session: paused waiting for tool approval",
             {{"session_id", turn.session.key},
              {"message_id", turn.message_id},
              {"total_steps", static_cast<uint64_t>(steps.size())},
              {"partial_text_len", static_cast<uint64_t>(text.size())}});
    return RunOutcome{std::nullopt, std::move(conflicts)};
  }
  log.info("run_session: completed successfully", {{"session_id", turn.session.key},
                                                   {"message_id", turn.message_id},
                                                   {"input_tokens", input_tokens},
                                                   {"output_tokens", output_tokens},
                                                   {"total_steps", static_cast<uint64_t>(steps.size())},
                                                   {"conflict_count", static_cast<uint64_t>(conflicts.size())}});
  RunOutcome outcome;
  outcome.file_conflicts = std::move(conflicts);
  outcome.user_message_done = user_message_done;
  if (completed && !compacted) outcome.session = std::move(turn.session);
  return outcome;
}

namespace agent_runner {

std::pair<std::string, std::string> error_finalize_status(std::string_view error_text) {
  if (error_text.find(kPauseMarker) != std::string_view::npos || error_text == "paused") return {"stopped", ""};
  if (error_text.starts_with("denied") || error_text.find(kDenialMarker) != std::string_view::npos) {
    return {"stopped", std::string(kDeniedText)};
  }
  return {"stopped", error_public::classify(error_public::PublicErrorKind::Model, error_text, false)};
}

}  // namespace agent_runner
}  // namespace runner
