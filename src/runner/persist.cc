// The run snapshot (every step so far, sent whole each time) and the tool
// exchanges of a run, stored with the workspace manager. Neither fails
// towards its caller: failures are logged and the run goes on.
#include <utility>

#include "runner/agent_runner.h"
#include "runner/snapshot_sender.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::finalize"};

}  // namespace

// Sends nothing when snapshot_request gives no request, as for a turn without an assistant message
// or when no step is left to store. The count passed along is that of all steps given, which can
// exceed the number in the request.
runtime::Task<void> AgentRunner::persist_agent_run_snapshot(const SessionTurn& turn, const run_steps::Steps& steps,
                                                            std::string content, bool keep_pending) {
  std::optional<proto::CreateAgentRunRequest> request = snapshot_request(turn, steps, std::move(content), keep_pending);
  if (request) co_await send_snapshot(client_, std::move(*request), steps.size());
}

runtime::Task<void> AgentRunner::persist_completed_steps(const SessionTurn& turn, const run_steps::Steps& steps,
                                                         bool keep_pending) {
  co_await persist_agent_run_snapshot(turn, steps, std::string(), keep_pending);
}

// Returns only the exchanges whose call and result were both accepted, so the list can be shorter
// than the plan. If the first of two calls is refused, three requests go out and one exchange
// comes back.
runtime::Task<std::vector<ToolExchange>> AgentRunner::persist_tool_exchanges(const SessionTurn& turn,
                                                                             const run_steps::Steps& steps,
                                                                             std::optional<size_t> paused_index,
                                                                             std::optional<std::string> paused_id,
                                                                             size_t first_step) {
  std::vector<ToolExchange> stored;
  // Each row names the assistant message as its parent, so without that id there is nothing to
  // attach rows to.
  if (turn.assistant_id.empty()) co_return stored;
  std::vector<PlannedExchange> planned =
      plan_tool_exchanges(steps, turn.assistant_id, paused_index, paused_id, first_step);
  if (planned.empty()) {
    log.debug("tool-flush: no tool_call steps to persist",
              {{"session_id", turn.session_id}, {"assistant_id", turn.assistant_id}});
    co_return stored;
  }
  // One request at a time, each awaited before the next, which keeps the rows in step order with
  // each call ahead of its result.
  for (PlannedExchange& exchange : planned) {
    const telemetry::Fields fields = {{"session_id", turn.session_id},
                                      {"assistant_id", turn.assistant_id},
                                      {"step_index", static_cast<uint64_t>(exchange.step_index)}};
    // step_index is a position in the full list of steps, not in the plan, so it can be used to
    // look up the raw arguments.
    if (exchange.arguments_invalid) {
      log.debug("tool-flush: tool_call arguments not valid JSON; persisting empty object",
                {{"session_id", turn.session_id},
                 {"assistant_id", turn.assistant_id},
                 {"raw", steps[exchange.step_index].arguments()}});
    }
    proto::CreateAssistantMessageRequest call;
    call.set_session_id(turn.session_id);
    call.set_content(exchange.rows.call);
    call.set_parent_message_id(turn.assistant_id);
    call.set_role("tool_call");
    auto call_sent = co_await client_.create_assistant_message(std::move(call));
    if (!call_sent) {
      telemetry::Fields f = fields;
      f.insert(f.begin(), {"error", call_sent.error().to_string()});
      log.warn("tool-flush: failed to persist tool_call message", std::move(f));
      // Skips the result as well, so no result is sent for a call that was refused; the next
      // exchange is still tried.
      continue;
    }
    proto::CreateAssistantMessageRequest result;
    result.set_session_id(turn.session_id);
    result.set_content(exchange.rows.result);
    result.set_parent_message_id(turn.assistant_id);
    result.set_role("tool_result");
    auto result_sent = co_await client_.create_assistant_message(std::move(result));
    if (!result_sent) {
      telemetry::Fields f = fields;
      f.insert(f.begin(), {"error", result_sent.error().to_string()});
      log.warn("tool-flush: failed to persist tool_result message", std::move(f));
      // The call row has already been accepted and is not taken back; the exchange is only left
      // out of the returned list.
      continue;
    }
    // Moved only now, because both requests above copy their text from these rows.
    stored.push_back(std::move(exchange.rows));
  }
  co_return stored;
}

}  // namespace runner
