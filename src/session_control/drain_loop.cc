/*
 * Turns a session's queued user messages into agent runs, one pass at a time, inside a single
 * coroutine. Each pass ends as next_pass, idle or failed, and run() maps these to another pass, an
 * idle wait or the task's error. The order within a pass matters: stop hold, start mark, batch,
 * conflict gate, history, claims, assistant message, run, closing the message. The history travels
 * by move from the warm cache into the turn, and back when the run returns it. Every idle exit
 * first calls clear on the abort table.
 */
#include "session_control/drain_loop.h"

#include <optional>
#include <utility>

#include "manager/rpc_status.h"
#include "session_control/assistant_message.h"
#include "session_control/batch_claim.h"
#include "session_control/checkpoint_requeue.h"
#include "session_control/conflict_gate.h"
#include "session_control/idle_end.h"
#include "session_control/turn.h"
#include "tracker/tracker_transaction.h"

namespace session_control {
namespace {

// The drain task's one failure, whatever ended it; the cause is logged.
constexpr std::string_view kDrainFailed = "agent run failed";

// How one pass of the loop ended.
enum class PassEnd { next_pass, idle, failed };

class DrainLoop {
 public:
  DrainLoop(DrainRunner runner, manager::WorkspaceManagerClient client, std::shared_ptr<WarmSessions> sessions,
            std::string session_id, std::shared_ptr<runtime::Notify> notify,
            std::shared_ptr<tracker::PendingTrace> trace, DrainOptions options)
      : runner_(std::move(runner)),
        sessions_(std::move(sessions)),
        trace_(std::move(trace)),
        session_(std::move(client), std::move(session_id), std::move(notify), std::move(options)),
        log_(session_.log()),
        gate_(session_) {}

  // Ends only on a failed pass or when idle_end returns true. The causes of a failure are logged
  // where they happen, so the caller gets the same Internal error for each.
  runtime::Task<base::Result<void>> run() {
    for (;;) {
      const PassEnd end = co_await pass();
      if (end == PassEnd::failed) {
        co_return std::unexpected(base::Error::from_status(manager::client::kCodeInternal, std::string(kDrainFailed)));
      }
      if (end == PassEnd::next_pass) continue;
      // An idle pass can follow an empty queue, a stop or a gate that gave up; only the last gets
      // its own reason, which selects the idle line that is logged.
      const IdleReason reason = gate_.take_gave_up() ? IdleReason::gate_gave_up : IdleReason::drained;
      // False means the session was pinged in time, so the loop falls through to a new pass and
      // reads the queue again.
      if (co_await idle_end(session_, *sessions_, reason, processed_count_)) co_return base::Result<void>();
    }
  }

 private:
  const std::string& id() const { return session_.id(); }

  runtime::Task<PassEnd> pass() {
    // A stopped session claims nothing until the host pings it again.
    if (runner_.aborts->has_stop_hold(id())) {
      log_.info("stop hold: not claiming next queued message until ping");
      runner_.aborts->clear(id());
      co_return PassEnd::idle;
    }
    // Set before the first manager call of the pass, so that a stop arriving during the fetch, the
    // gate or the history load is recorded; claim_and_run looks for it just before claiming.
    runner_.aborts->begin_start(id());

    auto batch = co_await next_batch();
    // The batch has two layers: an error means the queue could not be read, an empty optional that
    // nothing is queued.
    if (!batch) co_return PassEnd::failed;
    // With nothing queued, a paused turn whose decision is known goes first.
    if (!*batch && co_await requeue_paused_messages(session_, *runner_.requeued)) {
      // The re-queue changed statuses at the manager, not this batch, so the queue must be read
      // again.
      batch = co_await next_batch();
      if (!batch) co_return PassEnd::failed;
    }
    if (!*batch) {
      runner_.aborts->clear(id());
      co_return PassEnd::idle;
    }

    // The gate is asked before any status changes, so a batch it holds back is still queued and
    // can be fetched anew.
    switch (co_await gate_.check((*batch)->primary.id())) {
      case ConflictGate::Decision::open: break;
      // The next pass looks for a stop hold before it marks the start again, so a stop made during
      // the gate's wait is honoured.
      case ConflictGate::Decision::recheck: co_return PassEnd::next_pass;
      case ConflictGate::Decision::idle: runner_.aborts->clear(id()); co_return PassEnd::idle;
    }
    co_return co_await claim_and_run(std::move(**batch));
  }

  // next_pending_message, its failure logged.
  runtime::Task<base::Result<std::optional<Batch>>> next_batch() {
    auto next = co_await next_pending_message(session_.client(), id());
    if (!next) log_.error("next_pending_message failed", {{"error", next.error().outermost()}});
    co_return next;
  }

  // The warm cache, or a cold load; none when the session cannot be loaded.
  runtime::Task<std::optional<session::Session>> take_session() {
    // The exchange leaves the cache empty. A plain move would leave an engaged optional around a
    // moved-from session, which the next pass would take for a warm history.
    std::optional<session::Session> session = std::exchange(warm_cache_, std::nullopt);
    if (session) {
      log_.debug("reusing warm session cache (no history reload)", {{"message_count", session->messages.size()}});
      co_return session;
    }
    auto loaded = co_await load_session(session_.client(), id());
    if (!loaded) {
      log_.error("load_session failed", {{"error", loaded.error().outermost()}});
      co_return std::nullopt;
    }
    log_.info("loaded session into warm cache (cold load)", {{"message_count", loaded->messages.size()}});
    co_return std::move(*loaded);
  }

  // The batch is taken by value: primary and message_id refer into this coroutine's frame and must
  // stay valid across every await below.
  runtime::Task<PassEnd> claim_and_run(Batch batch) {
    const proto::Message& primary = batch.primary;
    const std::string& message_id = primary.id();

    std::optional<session::Session> session = co_await take_session();
    if (!session) co_return PassEnd::failed;

    log_.info("found pending message, starting agent run", {{"message_count", session->messages.size()},
                                                            {"message_id", message_id},
                                                            {"prompt_len", primary.content().size()},
                                                            {"user_id", primary.user_id()},
                                                            {"queue_index", processed_count_ + 1}});

    // A stop that came after the start mark: answer nothing, keep the rest queued.
    if (runner_.aborts->is_start_cancelled(id())) {
      log_.info("stop requested before the run started; not claiming message", {{"message_id", message_id}});
      if (!message_id.empty()) {
        co_await session_.set_status_or_warn(message_id, kStatusDone, "failed to mark stopped user message as done");
      }
      co_return go_idle_keeping(std::move(*session));
    }

    if (!message_id.empty()) {
      log_.info("marking user message as processing", {{"message_id", message_id}});
      // The claim must succeed before the joined messages are touched or a run starts. On failure
      // the task goes idle instead of failing, and the next ping tries again with the history
      // already loaded.
      auto claimed =
          co_await mark_user_message_status_retry(session_.client(), id(), message_id, std::string(kStatusProcessing));
      if (!claimed) {
        log_.error("failed to mark user message as processing; not starting run until the claim sticks",
                   {{"error", claimed.error().outermost()}, {"message_id", message_id}});
        co_return go_idle_keeping(std::move(*session));
      }
    }

    // Claimed joined messages are appended to the history, so this must come before build_turn
    // moves the session away. One that cannot be claimed stays out of the history.
    co_await claim_joined(session_, batch.joined, *session);

    auto assistant_id = co_await assistant_message_for(session_, primary);
    if (!assistant_id) {
      log_.error("failed to create assistant message; returning the message to the queue",
                 {{"error", assistant_id.error().outermost()}, {"message_id", message_id}});
      // Only the primary goes back to the queue; joined messages already claimed remain in the
      // session that is kept warm.
      if (!message_id.empty()) {
        co_await session_.set_status_or_warn(message_id, kStatusQueued,
                                             "failed to return the user message to the queue");
      }
      co_return go_idle_keeping(std::move(*session));
    }

    auto outcome = co_await run_turn(build_turn(std::move(*session), id(), primary, std::move(*assistant_id)));
    // A stop hold made during the run outlives this call: the next pass still finds it and goes
    // idle.
    runner_.aborts->clear(id());
    co_return co_await after_run(message_id, std::move(outcome));
  }

  // The tags are built before work moves the turn away. work borrows turn from this frame, which
  // lives until the transaction has been awaited.
  runtime::Task<base::Result<runner::RunOutcome>> run_turn(runner::SessionTurn turn) {
    tracker::TransactionTags tags{{"session_id", turn.session_id}, {"message_id", turn.message_id}};
    auto work = [this, &turn] { return runner_.run_session(std::move(turn)); };
    co_return co_await tracker::in_transaction("agent.run", "gen_ai.invoke_agent", std::move(tags), trace_->take(),
                                               work);
  }

  runtime::Task<PassEnd> after_run(const std::string& message_id, base::Result<runner::RunOutcome> outcome) {
    // The run could not learn whether its paused call was decided: the
    // message goes back to the queue for the next ping, unanswered.
    if (outcome && outcome->requeue_message) {
      if (!message_id.empty()) {
        co_await session_.set_status_or_warn(message_id, kStatusQueued,
                                             "failed to return the user message to the queue");
      }
      warm_cache_.reset();
      co_return PassEnd::idle;
    }
    // A run that reached its normal end marked the message itself, before
    // compacting; it is marked here only when that did not happen.
    const bool marked_by_run = outcome && outcome->user_message_done;
    if (!message_id.empty() && !marked_by_run) {
      co_await session_.set_status_or_warn(message_id, kStatusDone, "failed to mark user message as done");
    }

    if (outcome) {
      if (!outcome->file_conflicts.empty()) {
        log_.info(
            "run produced file conflicts on message metadata; next queued message will wait until each has a "
            "resolution",
            {{"conflict_count", outcome->file_conflicts.size()}});
      }
      if (!outcome->session) {
        log_.info("invalidating warm cache (compaction, pause, or no-update); next message will cold-load");
      } else {
        warm_cache_ = std::move(outcome->session);
      }
      // Failed and re-queued runs are not counted. After a first run that fails, the next message
      // is again logged with queue_index 1.
      ++processed_count_;
      co_return PassEnd::next_pass;
    }

    if (runner::is_model_error(outcome.error())) {
      log_.warn("agent run failed: model error", {{"error", outcome.error().outermost()}});
    } else {
      log_.error("agent run failed", {{"error", outcome.error().outermost()}});
    }
    warm_cache_.reset();
    // Only a look ahead: the result is dropped and the next pass fetches the batch itself. A
    // failed read counts as nothing queued and ends the task.
    auto queued = co_await next_pending_message(session_.client(), id());
    if (queued && *queued) {
      log_.info("agent run failed/paused, but new/resumed pending message is queued. Continuing drain loop.");
      co_return PassEnd::next_pass;
    }
    co_return PassEnd::failed;
  }

  // Goes idle with the loaded session kept warm for the next pass.
  PassEnd go_idle_keeping(session::Session session) {
    warm_cache_ = std::move(session);
    runner_.aborts->clear(id());
    return PassEnd::idle;
  }

  DrainRunner runner_;
  std::shared_ptr<WarmSessions> sessions_;
  std::shared_ptr<tracker::PendingTrace> trace_;
  // Must stay declared before log_ and gate_: members are initialised in declaration order, and
  // both are built from this one.
  const DrainContext session_;
  const telemetry::Logger& log_;
  ConflictGate gate_;

  // Loop state.
  std::optional<session::Session> warm_cache_;
  uint64_t processed_count_ = 0;
};

}  // namespace

// The lambda shares ownership of the runner, so the runner lives as long as any copy of
// run_session does.
DrainRunner DrainRunner::of(std::shared_ptr<runner::AgentRunner> runner) {
  DrainRunner seam;
  seam.aborts = runner->aborts();
  seam.requeued = runner->requeued_tool_calls();
  seam.run_session = [runner](runner::SessionTurn turn) { return runner->run_session(std::move(turn)); };
  return seam;
}

runtime::Task<base::Result<void>> drain_warm_session(DrainRunner runner, manager::WorkspaceManagerClient client,
                                                     std::shared_ptr<WarmSessions> sessions, std::string session_id,
                                                     std::shared_ptr<runtime::Notify> notify,
                                                     std::shared_ptr<tracker::PendingTrace> trace,
                                                     DrainOptions options) {
  // The loop stays in this coroutine's frame and is never moved, which keeps log_ and the this
  // captured by run_turn valid until run() ends.
  DrainLoop loop(std::move(runner), std::move(client), std::move(sessions), std::move(session_id), std::move(notify),
                 std::move(trace), std::move(options));
  co_return co_await loop.run();
}

}  // namespace session_control
