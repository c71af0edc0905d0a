// SteeringHook: hands the user's messages that arrive while a run works to the
// running agent. After a tool call finishes it reads the session's queue (at
// most once every 3 seconds, and never while another outcome is reading),
// claims the plain queued user messages by marking them "done" with
// {"steered_into": <assistant id>}, and appends them to that call's output
// behind a notice, so the model reads them before its next step.
//
// One per run, built by the run orchestrator and shared with the agent build
// (pushed after the PII hook). It remembers which claimed messages no model
// request has answered yet, and the call whose output carried each: when the
// run then fails, is stopped or aborted, the runner calls requeue_unread()
// and those that no stored tool result carries go back to "queued" for the
// next run, so each is answered once and none is lost. Lives on the loop;
// not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "llm/hook.h"
#include "manager/client.h"
#include "proto/workspace_manager.h"
#include "runtime/mutex.h"

namespace agent::steering {

inline constexpr std::chrono::seconds kQueueReadSpacing{3};
inline constexpr std::string_view kSteeringNotice =
    "[The user sent this while you were working. Read it before your next step: it may change the task, add to it, "
    "or ask you to stop. Answer it in your reply.]";

using PersonTokens = std::map<std::string, std::string, std::less<>>;

// The tool output, "\n\n", the notice, then per message its steered line.
std::string with_steering(std::string_view tool_output, const std::vector<proto::Message>& claimed,
                          const PersonTokens& person_tokens);
// "\n", the message's sender prefix and its trimmed text.
std::string steered_line(const proto::Message& message, const PersonTokens& person_tokens);

// Whether a stored tool result of the call `tool_call_id` holds `text`.
using StoredInResult = std::function<bool(std::string_view tool_call_id, std::string_view text)>;

class SteeringHook final : public llm::RunHook {
 public:
  struct Options {
    std::string session_id;
    std::string in_reply_to;   // the user message the run answers; never claimed
    std::string assistant_id;  // recorded in each claimed message
    PersonTokens person_tokens;
    const base::Clock* clock = nullptr;  // the system clock when null; must outlive the hook
  };

  SteeringHook(manager::WorkspaceManagerClient client, Options options);

  // Tool outcomes, and model-request outcomes to learn which claimed
  // messages a request has carried to the model.
  bool observes(llm::HookEventKind kind) const override;

  runtime::Task<llm::ToolOutcomeAnswer> on_tool_outcome(llm::RunContext& ctx,
                                                        const llm::ToolCallOutcome& outcome) override;
  runtime::Task<void> on_model_request_outcome(llm::RunContext& ctx, const llm::ModelRequestOutcome& outcome) override;

  // Reads the queue and claims every qualifying message, in queue order.
  runtime::Task<std::vector<proto::Message>> claim_queued();

  // Ids of claimed messages that no successful model request has carried yet.
  std::vector<std::string> unread_claims() const;

  // Puts each unread claimed message back to "queued", unless `stored` says
  // the output it was steered into is stored with the run's tool results (the
  // next run reads it there). Failures are logged; the message is forgotten
  // either way. For a run that ended without the model answering them.
  runtime::Task<void> requeue_unread(StoredInResult stored = {});

 private:
  bool qualifies(const proto::Message& message) const;

  manager::WorkspaceManagerClient client_;
  Options options_;
  const base::Clock& clock_;
  runtime::AsyncMutex check_lock_;  // only ever tried: the holder is reading the queue
  std::optional<base::SteadyTime> last_check_;
  struct Claim {
    std::string message_id;
    std::string tool_call_id;  // the call whose output carries it; empty until steered
    std::string line;          // its steered line in that output
  };
  std::vector<Claim> unread_;
};

}  // namespace agent::steering
