/*
 * Decides whether a paused turn may go back to the queue, and sends it there. The work is a chain
 * of early exits: read the checkpoint, ask the manager for the decision, reserve the tool call in
 * `requeued`, then set each message's status. Only a missing tool call row or a stopped turn
 * deletes the checkpoint; the other exits that return false leave it for a later pass.
 */
#include "session_control/checkpoint_requeue.h"

#include <string>
#include <string_view>
#include <vector>

#include "agent/checkpoint.h"
#include "manager/rpc_status.h"
#include "runtime/blocking.h"
#include "session_control/batch_claim.h"

namespace session_control {
namespace {

// Deletes the session's pause checkpoint; a failure is logged with `warning`.
runtime::Task<void> clear_checkpoint_or_warn(const DrainContext& session, std::string_view warning) {
  // The root and id are copied into the closure, so the job on the blocking pool does not reach
  // back into the session.
  auto clear = [root = session.options().workspace_root, id = session.id()] {
    return agent::checkpoint::clear_checkpoint_at(root, id);
  };
  auto cleared = co_await runtime::on_blocking_pool(std::move(clear));
  if (!cleared) session.log().warn(warning, {{"error", cleared.error().outermost()}});
}

}  // namespace

runtime::Task<bool> requeue_paused_messages(const DrainContext& session, runner::RequeuedToolCalls& requeued) {
  const telemetry::Logger& log = session.log();
  auto load = [root = session.options().workspace_root, id = session.id()] {
    return agent::checkpoint::load_checkpoint_at(root, id);
  };
  // An unreadable checkpoint is left alone, without a line: it re-queues nothing.
  auto loaded = co_await runtime::on_blocking_pool(std::move(load));
  // The outer layer is empty when the read failed, the inner one when there is no checkpoint; both
  // end the same way.
  if (!loaded || !*loaded) co_return false;
  const agent::checkpoint::PauseCheckpoint checkpoint = std::move(**loaded);
  // This refers into `checkpoint`, which lives in the coroutine frame to the end, so it stays
  // valid across the awaits below.
  const std::string& tool_call_id = checkpoint.tool_call_id;
  if (tool_call_id.empty()) co_return false;

  auto decision = co_await session.client().get_tool_call_result(tool_call_id, "");
  if (!decision) {
    log.warn("checkpoint resume: could not read tool call decision; not re-queuing",
             {{"error", decision.error().outermost()}, {"tool_call_id", tool_call_id}});
    co_return false;
  }
  if (!decision->found()) {
    log.info("checkpoint resume: tool call row is gone; discarding checkpoint", {{"tool_call_id", tool_call_id}});
    co_await clear_checkpoint_or_warn(session, "failed to clear orphaned checkpoint");
    co_return false;
  }
  // Just these two statuses mean that the decision is still open. Any other status on a row that
  // was found counts as decided and goes on to the re-queue.
  if (decision->status() == "executing" || decision->status() == "paused") {
    log.debug("checkpoint resume: decision still pending; waiting for the decide ping",
              {{"tool_call_id", tool_call_id}, {"status", decision->status()}});
    co_return false;
  }
  // The insert is test and reservation in one: false means the id was there already. It comes
  // after the checks above, so a call still waiting for its decision does not use up its one
  // re-queue.
  if (!requeued.insert(tool_call_id)) {
    log.debug("checkpoint resume: already re-queued once in this process; not re-queuing",
              {{"tool_call_id", tool_call_id}});
    co_return false;
  }

  std::vector<std::string> ids;
  // Either id may be missing. With both empty the loop below does nothing, the count stays 0 and
  // the reservation is released.
  if (!checkpoint.assistant_message_id.empty()) ids.push_back(checkpoint.assistant_message_id);
  if (!checkpoint.user_message_id.empty()) ids.push_back(checkpoint.user_message_id);
  std::size_t requeued_count = 0;
  for (const std::string& message_id : ids) {
    auto result =
        co_await mark_user_message_status(session.client(), session.id(), message_id, std::string(kStatusQueued));
    if (result) {
      log.info("checkpoint resume: re-queued message", {{"message_id", message_id}});
      ++requeued_count;
      continue;
    }
    if (manager::client::rpc_is_failed_precondition(result.error())) {
      // The manager refuses because the turn was stopped: the pause is over.
      log.info("checkpoint resume: turn was stopped; discarding checkpoint", {{"message_id", message_id}});
      co_await clear_checkpoint_or_warn(session, "failed to clear stopped checkpoint");
      co_return false;
    }
    // Other failures move on to the next id, so one success is enough: if the assistant message
    // fails here and the user message succeeds, the count is 1 and the result is true.
    log.warn("checkpoint resume: failed to re-queue message",
             {{"error", result.error().outermost()}, {"message_id", message_id}});
  }
  if (requeued_count == 0) {
    // Let a later pass try once more.
    requeued.remove(tool_call_id);
    co_return false;
  }
  co_return true;
}

}  // namespace session_control
