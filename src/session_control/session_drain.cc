#include "session_control/session_drain.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "agent/checkpoint.h"
#include "base/utf8.h"
#include "config/env.h"
#include "session_control/batch_claim.h"
#include "manager/rpc_status.h"
#include "project_fs/workspace_root.h"
#include "runner/stored_session.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "telemetry/log.h"
#include "tracker/tracker_transaction.h"

namespace session_control {
namespace {

const telemetry::Logger log{"manager::session_drain"};

// The drain task's one failure, whatever ended it; the cause is logged.
constexpr std::string_view kDrainFailed = "agent run failed";

constexpr auto kFirstMetadataRetryDelay = std::chrono::milliseconds(2000);
constexpr auto kMaxMetadataRetryDelay = std::chrono::milliseconds(30000);

// Unicode white space counts, as in a batch's blank text.
bool is_blank(std::string_view text) { return base::trim(text).empty(); }

uint64_t whole_seconds(base::Nanos d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// What the file-conflict gate found for the last run.
struct ConflictCheck {
  enum class Kind { none, unavailable, unresolved };
  Kind kind = Kind::none;
  std::vector<std::string> names;  // the unresolved conflicts
};

// How one pass of the loop ended.
enum class PassEnd { next_pass, idle, failed };

// What the file-conflict gate decided for the batch.
enum class Gate { open, recheck, idle };

class DrainLoop {
 public:
  DrainLoop(DrainRunner runner, manager::WorkspaceManagerClient client, std::shared_ptr<WarmSessions> sessions,
            std::string session_id, std::shared_ptr<runtime::Notify> notify,
            std::shared_ptr<tracker::PendingTrace> trace, DrainOptions options)
      : runner_(std::move(runner)),
        client_(std::move(client)),
        sessions_(std::move(sessions)),
        session_id_(std::move(session_id)),
        notify_(std::move(notify)),
        trace_(std::move(trace)),
        options_(std::move(options)),
        idle_timeout_(options_.idle_timeout) {
    if (!options_.sleep) options_.sleep = [](base::Nanos d) { return runtime::sleep_for(d); };
    if (options_.clock == nullptr) options_.clock = &base::SystemClock::get();
    if (options_.workspace_root.empty()) options_.workspace_root = project_fs::default_workspace_root();
  }

  runtime::Task<base::Result<void>> run() {
    for (;;) {
      const PassEnd end = co_await pass();
      if (end == PassEnd::failed) {
        co_return std::unexpected(base::Error::from_status(manager::client::kCodeInternal, std::string(kDrainFailed)));
      }
      if (end == PassEnd::next_pass) continue;
      if (co_await idle()) co_return base::Result<void>();
    }
  }

 private:
  runtime::Task<PassEnd> pass() {
    // A stopped session claims nothing until the host pings it again.
    if (runner_.aborts->has_stop_hold(session_id_)) {
      log.info("stop hold: not claiming next queued message until ping", {{"session_id", session_id_}});
      runner_.aborts->clear(session_id_);
      co_return PassEnd::idle;
    }
    runner_.aborts->begin_start(session_id_);

    auto batch = co_await next_batch();
    if (!batch) co_return PassEnd::failed;
    // With nothing queued, a paused turn whose decision is known goes first.
    if (!*batch && co_await requeue_paused_messages()) {
      batch = co_await next_batch();
      if (!batch) co_return PassEnd::failed;
    }
    if (!*batch) {
      runner_.aborts->clear(session_id_);
      co_return PassEnd::idle;
    }

    const Gate gate = co_await conflict_gate((*batch)->primary.id());
    if (gate == Gate::recheck) co_return PassEnd::next_pass;
    if (gate == Gate::idle) co_return PassEnd::idle;
    co_return co_await claim_and_run(std::move(**batch));
  }

  // next_pending_message, its failure logged.
  runtime::Task<base::Result<std::optional<Batch>>> next_batch() {
    auto next = co_await next_pending_message(client_, session_id_);
    if (!next) {
      log.error("next_pending_message failed", {{"session_id", session_id_}, {"error", next.error().outermost()}});
    }
    co_return next;
  }

  // The file-conflict gate: the queued messages are never claimed while it
  // blocks; its budgets only decide when polling gives way to idling.
  runtime::Task<Gate> conflict_gate(const std::string& message_id) {
    ConflictCheck check = co_await unresolved_file_conflicts();
    const base::SteadyTime now = options_.clock->now();
    switch (check.kind) {
      case ConflictCheck::Kind::none:
        conflict_gate_since_.reset();
        metadata_retry_since_.reset();
        failures_ = 0;
        co_return Gate::open;

      case ConflictCheck::Kind::unavailable: {
        conflict_gate_since_.reset();
        if (!metadata_retry_since_) metadata_retry_since_ = now;
        if (now - *metadata_retry_since_ >= kConflictMetadataBudget) {
          log.warn("conflict metadata unavailable past budget; idling without claiming the queued message",
                   {{"session_id", session_id_}, {"message_id", message_id}});
          metadata_retry_since_.reset();
          failures_ = 0;
          gate_gave_up_ = true;
          runner_.aborts->clear(session_id_);
          co_return Gate::idle;
        }
        if (failures_ < UINT32_MAX) ++failures_;
        const base::Nanos delay = metadata_retry_delay(failures_);
        log.warn("conflict metadata unavailable; retrying before claiming the queued message",
                 {{"session_id", session_id_},
                  {"message_id", message_id},
                  {"failures", failures_},
                  {"delay_ms",
                   static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())}});
        if (co_await ping_or_elapsed(delay)) {
          log.debug("conflict metadata wait woken by ping; rechecking", {{"session_id", session_id_}});
        }
        co_return Gate::recheck;
      }

      case ConflictCheck::Kind::unresolved: {
        metadata_retry_since_.reset();
        failures_ = 0;
        if (!conflict_gate_since_) conflict_gate_since_ = now;
        if (now - *conflict_gate_since_ >= kConflictGateBudget) {
          log.warn("conflict gate budget elapsed; idling without claiming the queued message",
                   {{"session_id", session_id_},
                    {"message_id", message_id},
                    {"unresolved_conflict_count", check.names.size()}});
          conflict_gate_since_.reset();
          gate_gave_up_ = true;
          runner_.aborts->clear(session_id_);
          co_return Gate::idle;
        }
        log.info("session blocked on unresolved file conflicts in message metadata; not claiming next queued message",
                 {{"session_id", session_id_},
                  {"message_id", message_id},
                  {"unresolved_conflict_count", check.names.size()},
                  {"unresolved_paths", telemetry::Bare{nlohmann::json(check.names).dump()}}});
        if (co_await ping_or_elapsed(kConflictPollInterval)) {
          log.debug("conflict gate woken by ping; rechecking", {{"session_id", session_id_}});
        } else {
          log.debug("conflict gate poll elapsed; rechecking", {{"session_id", session_id_}});
        }
        co_return Gate::recheck;
      }
    }
    co_return Gate::open;
  }

  runtime::Task<ConflictCheck> unresolved_file_conflicts() {
    auto answer = co_await client_.get_session_last_file_conflicts(session_id_);
    if (!answer) {
      log.warn("failed to load last-run file conflicts from message metadata",
               {{"session_id", session_id_}, {"error", answer.error().outermost()}});
      co_return ConflictCheck{ConflictCheck::Kind::unavailable, {}};
    }
    if (answer->conflicts_size() == 0) co_return ConflictCheck{};
    ConflictCheck check;
    for (const proto::SessionFileConflict& c : answer->conflicts()) {
      if (!is_blank(c.resolution_action())) continue;
      check.names.push_back(c.conflict_path().empty() ? c.path() : c.conflict_path());
    }
    if (check.names.empty()) {
      log.debug("last-run file conflicts all resolved in message metadata",
                {{"session_id", session_id_},
                 {"message_id", answer->message_id()},
                 {"conflict_count", static_cast<uint64_t>(answer->conflicts_size())}});
      co_return ConflictCheck{};
    }
    check.kind = ConflictCheck::Kind::unresolved;
    co_return check;
  }

  runtime::Task<PassEnd> claim_and_run(Batch batch) {
    const proto::Message& primary = batch.primary;
    const std::string& message_id = primary.id();

    std::optional<session::Session> session = std::exchange(warm_cache_, std::nullopt);
    if (session) {
      log.debug("reusing warm session cache (no history reload)",
                {{"session_id", session_id_}, {"message_count", session->messages.size()}});
    } else {
      auto loaded = co_await load_session(client_, session_id_);
      if (!loaded) {
        log.error("load_session failed", {{"session_id", session_id_}, {"error", loaded.error().outermost()}});
        co_return PassEnd::failed;
      }
      session = std::move(*loaded);
      log.info("loaded session into warm cache (cold load)",
               {{"session_id", session_id_}, {"message_count", session->messages.size()}});
    }

    log.info("found pending message, starting agent run", {{"session_id", session_id_},
                                                           {"message_count", session->messages.size()},
                                                           {"message_id", message_id},
                                                           {"prompt_len", primary.content().size()},
                                                           {"user_id", primary.user_id()},
                                                           {"queue_index", processed_count_ + 1}});

    // A stop that came after the start mark: answer nothing, keep the rest queued.
    if (runner_.aborts->is_start_cancelled(session_id_)) {
      log.info("stop requested before the run started; not claiming message",
               {{"session_id", session_id_}, {"message_id", message_id}});
      if (!message_id.empty()) {
        co_await set_status_or_warn(message_id, kStatusDone, "failed to mark stopped user message as done");
      }
      co_return co_await go_idle_keeping(std::move(*session));
    }

    if (!message_id.empty()) {
      log.info("marking user message as processing", {{"session_id", session_id_}, {"message_id", message_id}});
      auto claimed =
          co_await mark_user_message_status_retry(client_, session_id_, message_id, std::string(kStatusProcessing));
      if (!claimed) {
        log.error("failed to mark user message as processing; not starting run until the claim sticks",
                  {{"session_id", session_id_}, {"error", claimed.error().outermost()}, {"message_id", message_id}});
        co_return co_await go_idle_keeping(std::move(*session));
      }
    }

    co_await claim_joined(batch.joined, *session);

    std::string assistant_id = primary.assistant_message_id();
    if (!assistant_id.empty()) {
      log.debug("reusing existing assistant message",
                {{"session_id", session_id_}, {"assistant_message_id", assistant_id}});
    } else {
      auto created = co_await create_assistant_message(message_id);
      if (!created) {
        log.error("failed to create assistant message; returning the message to the queue",
                  {{"session_id", session_id_}, {"error", created.error().outermost()}, {"message_id", message_id}});
        if (!message_id.empty()) {
          co_await set_status_or_warn(message_id, kStatusQueued, "failed to return the user message to the queue");
        }
        co_return co_await go_idle_keeping(std::move(*session));
      }
      assistant_id = std::move(*created);
    }

    auto outcome = co_await run_turn(std::move(*session), primary, std::move(assistant_id));

    runner_.aborts->clear(session_id_);
    // The run could not learn whether its paused call was decided: the
    // message goes back to the queue for the next ping, unanswered.
    if (outcome && outcome->requeue_message) {
      if (!message_id.empty()) {
        co_await set_status_or_warn(message_id, kStatusQueued, "failed to return the user message to the queue");
      }
      warm_cache_.reset();
      co_return PassEnd::idle;
    }
    if (!message_id.empty()) {
      co_await set_status_or_warn(message_id, kStatusDone, "failed to mark user message as done");
    }

    if (outcome) {
      if (!outcome->file_conflicts.empty()) {
        log.info(
            "run produced file conflicts on message metadata; next queued message will wait until each has a "
            "resolution",
            {{"session_id", session_id_}, {"conflict_count", outcome->file_conflicts.size()}});
      }
      if (!outcome->session) {
        log.info("invalidating warm cache (compaction, pause, or no-update); next message will cold-load",
                 {{"session_id", session_id_}});
      } else {
        warm_cache_ = std::move(outcome->session);
      }
      ++processed_count_;
      co_return PassEnd::next_pass;
    }

    if (runner::is_model_error(outcome.error())) {
      log.warn("agent run failed: model error", {{"session_id", session_id_}, {"error", outcome.error().outermost()}});
    } else {
      log.error("agent run failed", {{"session_id", session_id_}, {"error", outcome.error().outermost()}});
    }
    warm_cache_.reset();
    auto queued = co_await next_pending_message(client_, session_id_);
    if (queued && *queued) {
      log.info("agent run failed/paused, but new/resumed pending message is queued. Continuing drain loop.",
               {{"session_id", session_id_}});
      co_return PassEnd::next_pass;
    }
    co_return PassEnd::failed;
  }

  // Joined messages are marked done and taken into the history; one that
  // cannot be claimed stays queued for a later batch.
  runtime::Task<void> claim_joined(const std::vector<proto::Message>& joined, session::Session& session) {
    for (const proto::Message& m : joined) {
      if (!co_await set_status_or_warn(m.id(), kStatusDone,
                                       "could not claim a queued message into this run; it will run after it")) {
        continue;
      }
      const bool known =
          !m.id().empty() && std::any_of(session.messages.begin(), session.messages.end(),
                                         [&](const session::SessionMessage& s) { return s.id == m.id(); });
      if (known) continue;
      for (session::SessionMessage& s : runner::parse_manager_messages(std::vector<proto::Message>{m})) {
        session.messages.push_back(std::move(s));
      }
    }
  }

  // Sets a user message's status (tried twice); a failure is logged with
  // `warning`. True when the status was set.
  runtime::Task<bool> set_status_or_warn(const std::string& message_id, std::string_view status,
                                         std::string_view warning) {
    auto set = co_await mark_user_message_status_retry(client_, session_id_, message_id, std::string(status));
    if (!set) {
      log.warn(warning, {{"session_id", session_id_}, {"error", set.error().outermost()}, {"message_id", message_id}});
    }
    co_return set.has_value();
  }

  // CreateAssistantMessage for the primary, tried twice; the new id.
  runtime::Task<base::Result<std::string>> create_assistant_message(const std::string& message_id) {
    log.info("creating new assistant message", {{"session_id", session_id_}});
    proto::CreateAssistantMessageRequest request;
    request.set_session_id(session_id_);
    request.set_content("");
    request.set_parent_message_id(message_id);
    request.set_role("");
    auto created = co_await client_.create_assistant_message(request);
    if (!created) {
      log.warn("failed to create assistant message; retrying once",
               {{"session_id", session_id_}, {"error", created.error().outermost()}});
      created = co_await client_.create_assistant_message(request);
    }
    if (!created) co_return std::unexpected(std::move(created.error()));
    log.debug("assistant message created", {{"session_id", session_id_}, {"assistant_message_id", created->id()}});
    co_return created->id();
  }

  runtime::Task<base::Result<runner::RunOutcome>> run_turn(session::Session session, const proto::Message& primary,
                                                           std::string assistant_id) {
    tracker::TraceHeaders headers = trace_->take();
    runner::SessionTurn turn;
    turn.session = std::move(session);
    turn.session_id = session_id_;
    turn.message_id = primary.id();
    turn.assistant_id = std::move(assistant_id);
    turn.prompt = primary.content();
    turn.user_id = primary.user_id();
    turn.model = primary.model();
    turn.trace = agent::RunTrace();
    turn.context_window = primary.context_window();
    turn.reasoning_effort = primary.reasoning_effort();
    turn.reasoning_param = primary.reasoning_param();
    if (primary.has_supports_vision()) turn.supports_vision = primary.supports_vision();
    turn.media.assign(primary.media().begin(), primary.media().end());
    turn.sent_at = primary.sent_at();

    tracker::TransactionTags tags{{"session_id", session_id_}, {"message_id", primary.id()}};
    auto work = [this, &turn] { return runner_.run_session(std::move(turn)); };
    co_return co_await tracker::in_transaction("agent.run", "gen_ai.invoke_agent", std::move(tags),
                                                 std::move(headers), work);
  }

  // Goes idle with the loaded session kept warm for the next pass.
  runtime::Task<PassEnd> go_idle_keeping(session::Session session) {
    warm_cache_ = std::move(session);
    runner_.aborts->clear(session_id_);
    co_return PassEnd::idle;
  }

  // A paused turn whose tool decision is known goes back to the queue, once
  // per process. True when a message was re-queued.
  runtime::Task<bool> requeue_paused_messages() {
    auto load = [root = options_.workspace_root, id = session_id_] {
      return agent::checkpoint::load_checkpoint_at(root, id);
    };
    auto loaded = co_await runtime::on_blocking_pool(std::move(load));
    if (!loaded || !*loaded) co_return false;
    const agent::checkpoint::PauseCheckpoint checkpoint = std::move(**loaded);
    const std::string& tool_call_id = checkpoint.tool_call_id;
    if (tool_call_id.empty()) co_return false;

    auto decision = co_await client_.get_tool_call_result(tool_call_id, "");
    if (!decision) {
      log.warn("checkpoint resume: could not read tool call decision; not re-queuing",
               {{"session_id", session_id_}, {"error", decision.error().outermost()}, {"tool_call_id", tool_call_id}});
      co_return false;
    }
    if (!decision->found()) {
      log.info("checkpoint resume: tool call row is gone; discarding checkpoint",
               {{"session_id", session_id_}, {"tool_call_id", tool_call_id}});
      co_await clear_checkpoint_or_warn("failed to clear orphaned checkpoint");
      co_return false;
    }
    if (decision->status() == "executing" || decision->status() == "paused") {
      log.debug("checkpoint resume: decision still pending; waiting for the decide ping",
                {{"session_id", session_id_}, {"tool_call_id", tool_call_id}, {"status", decision->status()}});
      co_return false;
    }
    if (!runner_.requeued->insert(tool_call_id)) {
      log.debug("checkpoint resume: already re-queued once in this process; not re-queuing",
                {{"session_id", session_id_}, {"tool_call_id", tool_call_id}});
      co_return false;
    }

    std::vector<std::string> ids;
    if (!checkpoint.assistant_message_id.empty()) ids.push_back(checkpoint.assistant_message_id);
    if (!checkpoint.user_message_id.empty()) ids.push_back(checkpoint.user_message_id);
    std::size_t requeued = 0;
    for (const std::string& message_id : ids) {
      auto result = co_await mark_user_message_status(client_, session_id_, message_id, std::string(kStatusQueued));
      if (result) {
        log.info("checkpoint resume: re-queued message", {{"session_id", session_id_}, {"message_id", message_id}});
        ++requeued;
        continue;
      }
      if (manager::client::rpc_is_failed_precondition(result.error())) {
        // The manager refuses because the turn was stopped: the pause is over.
        log.info("checkpoint resume: turn was stopped; discarding checkpoint",
                 {{"session_id", session_id_}, {"message_id", message_id}});
        co_await clear_checkpoint_or_warn("failed to clear stopped checkpoint");
        co_return false;
      }
      log.warn("checkpoint resume: failed to re-queue message",
               {{"session_id", session_id_}, {"error", result.error().outermost()}, {"message_id", message_id}});
    }
    if (requeued == 0) {
      // Let a later pass try once more.
      runner_.requeued->remove(tool_call_id);
      co_return false;
    }
    co_return true;
  }

  // Deletes the session's pause checkpoint; a failure is logged with `warning`.
  runtime::Task<void> clear_checkpoint_or_warn(std::string_view warning) {
    auto clear = [root = options_.workspace_root, id = session_id_] {
      return agent::checkpoint::clear_checkpoint_at(root, id);
    };
    auto cleared = co_await runtime::on_blocking_pool(std::move(clear));
    if (!cleared) log.warn(warning, {{"session_id", session_id_}, {"error", cleared.error().outermost()}});
  }

  // True when a ping came, false when `d` passed without one. A ping that
  // lands in the turn in which the timer fires wakes the parked wait, which
  // then loses the race; the flag keeps that ping from being dropped.
  runtime::Task<bool> ping_or_elapsed(base::Nanos d) {
    auto pinged = std::make_shared<bool>(false);
    co_await runtime::first_of(wait_for_ping(notify_, pinged), options_.sleep(d));
    co_return *pinged;
  }

  static runtime::Task<void> wait_for_ping(std::shared_ptr<runtime::Notify> notify, std::shared_ptr<bool> pinged) {
    co_await notify->wait();
    *pinged = true;
  }

  // The idle wait. True when the task should end (the grace elapsed and the
  // entry is gone), false for another pass.
  runtime::Task<bool> idle() {
    const uint64_t idle_secs = whole_seconds(idle_timeout_);
    if (std::exchange(gate_gave_up_, false)) {
      log.info("conflict gate released; holding warm session until ping or idle timeout",
               {{"session_id", session_id_}, {"processed_count", processed_count_}, {"idle_timeout_secs", idle_secs}});
    } else {
      log.info("queue drained; holding warm session for idle grace period",
               {{"session_id", session_id_}, {"processed_count", processed_count_}, {"idle_timeout_secs", idle_secs}});
    }
    if (co_await ping_or_elapsed(idle_timeout_)) {
      log.debug("warm session woken by ping; re-checking queue", {{"session_id", session_id_}});
      co_return false;
    }

    auto guard = co_await sessions_->lock.write();
    // While the lock is held no ping can find or register the session, so a
    // ping either left its permit already or will register a new task.
    if (notify_->has_permit()) {
      guard.release();
      co_await notify_->wait();  // takes the stored permit at once
      log.debug("ping raced the idle timeout; re-checking queue", {{"session_id", session_id_}});
      co_return false;
    }
    auto it = sessions_->entries.find(session_id_);
    if (it != sessions_->entries.end() && it->second.notify == notify_) sessions_->erase(it);
    log.info("warm session idle grace period elapsed; shutting down",
             {{"session_id", session_id_}, {"processed_count", processed_count_}});
    co_return true;
  }

  DrainRunner runner_;
  manager::WorkspaceManagerClient client_;
  std::shared_ptr<WarmSessions> sessions_;
  std::string session_id_;
  std::shared_ptr<runtime::Notify> notify_;
  std::shared_ptr<tracker::PendingTrace> trace_;
  DrainOptions options_;

  // Loop state.
  std::optional<session::Session> warm_cache_;
  uint64_t processed_count_ = 0;
  base::Nanos idle_timeout_;
  std::optional<base::SteadyTime> conflict_gate_since_;
  std::optional<base::SteadyTime> metadata_retry_since_;
  uint32_t failures_ = 0;
  bool gate_gave_up_ = false;
};

}  // namespace

base::Nanos metadata_retry_delay(uint32_t failures) {
  const uint32_t shift = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  const auto delay = kFirstMetadataRetryDelay * (1u << shift);
  return std::min<base::Nanos>(delay, kMaxMetadataRetryDelay);
}

DrainRunner DrainRunner::of(std::shared_ptr<runner::AgentRunner> runner) {
  DrainRunner seam;
  seam.aborts = runner->aborts();
  seam.requeued = runner->requeued_tool_calls();
  seam.run_session = [runner](runner::SessionTurn turn) { return runner->run_session(std::move(turn)); };
  return seam;
}

DrainOptions DrainOptions::from_env() {
  DrainOptions options;
  options.idle_timeout = config::env::session_warm_idle_timeout();
  options.workspace_root = project_fs::default_workspace_root();
  return options;
}

runtime::Task<base::Result<void>> drain_warm_session(DrainRunner runner, manager::WorkspaceManagerClient client,
                                                     std::shared_ptr<WarmSessions> sessions, std::string session_id,
                                                     std::shared_ptr<runtime::Notify> notify,
                                                     std::shared_ptr<tracker::PendingTrace> trace,
                                                     DrainOptions options) {
  DrainLoop loop(std::move(runner), std::move(client), std::move(sessions), std::move(session_id), std::move(notify),
                 std::move(trace), std::move(options));
  co_return co_await loop.run();
}

void WarmSessions::erase(std::map<std::string, WarmSession, std::less<>>::iterator it) {
  entries.erase(it);
  if (entries.empty()) asio::post(runtime::blocking_pool(), [] { ::malloc_trim(0); });
}

}  // namespace session_control
