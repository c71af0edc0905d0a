/*
 * Drives drain_warm_session against a scripted fake manager, scripted runs and fake timers, then
 * checks the calls sent, the status changes, the waits asked for and the log lines. Pushed replies
 * are used up in order for each method, after which the default answers. Where only the end result
 * matters, the timers fire by themselves and the drain runs to its end. Where timing matters, a
 * test turns auto_fire off or holds back a reply, and steps the loop by waiting for a visible sign
 * of progress. The table tests build a fresh DrainWorld for each row, so no state leaks between
 * cases.
 */
#include "session_control/drain_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session_control/batch_claim.h"
#include "session_control/conflict_gate.h"
#include "session_control/drain_loop_test_fixture.h"
#include "telemetry/capture_sink.h"

namespace session_control::drain_test {
namespace {

using agent::checkpoint::PauseCheckpoint;

// A missing field gives UINT64_MAX, which fails a comparison with a small expected number instead
// of dereferencing null. A field of another type makes std::get throw.
uint64_t u64_field(const telemetry::LogRecord& r, std::string_view name) {
  const auto* v = telemetry::find_field(r, name);
  return v ? std::get<uint64_t>(v->value()) : UINT64_MAX;
}

class DrainLoopTest : public DrainFixture {};

// With A, B and C queued, the newest message C becomes the primary that the run answers, and A and
// B are joined into its history. One run therefore serves three messages.
TEST_F(DrainLoopTest, ABatchRunsOnceWithTheCallsOfTheRoadInOrder) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "first"), msg("B", "second"), msg("C", "third")}));
  proto::Message history = msg("H", "earlier");
  proto::SessionMessages rows;
  *rows.add_messages() = history;
  fake.push("GetSessionMessages", Reply::message(rows));

  auto result = run_drain();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  std::vector<std::string> calls = methods(fake);
  // The two loads go out together; their order is free.
  auto load = std::find(calls.begin(), calls.end(), "GetSession");
  // Both assertions guard the swap below, which reads the element after GetSession.
  ASSERT_NE(load, calls.end());
  ASSERT_NE(load + 1, calls.end());
  // Brings the two loads into one order: if GetSession came first they are swapped, otherwise the
  // next call is not GetSessionMessages and nothing changes.
  if (*(load + 1) == "GetSessionMessages") std::swap(*load, *(load + 1));
  // The three updates before CreateAssistantMessage claim the batch, and the one after it closes
  // C. The last GetPendingMessages finds the queue empty and leads to the idle wait.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"GetPendingMessages", "GetSessionLastFileConflicts", "GetSessionMessages",
                                      "GetSession", "UpdateMessageStatus", "UpdateMessageStatus", "UpdateMessageStatus",
                                      "CreateAssistantMessage", "UpdateMessageStatus", "GetPendingMessages"}));
  // C is claimed before A and B are closed, so a primary that cannot be claimed leaves the joined
  // messages queued.
  EXPECT_EQ(status_updates(fake), (std::vector<std::string>{"C=processing", "A=done", "B=done", "C=done"}));
  auto created = fake.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].session_id(), "s1");
  EXPECT_EQ(created[0].parent_message_id(), "C");
  EXPECT_EQ(created[0].content(), "");
  EXPECT_EQ(created[0].role(), "");
  EXPECT_EQ(fake.requests_as<proto::GetSessionRequest>("GetPendingMessages")[0].session_id(), "s1");

  ASSERT_EQ(scripted.turns.size(), 1u);
  const runner::SessionTurn& turn = scripted.turns[0];
  EXPECT_EQ(turn.session_id, "s1");
  EXPECT_EQ(turn.message_id, "C");
  EXPECT_EQ(turn.assistant_id, "asst-1");
  // Only the primary's text is the prompt; the joined texts reach the run through the history
  // checked below.
  EXPECT_EQ(turn.prompt, "third");
  EXPECT_EQ(turn.user_id, "u1");
  std::vector<std::string> history_ids;
  for (const auto& m : turn.session.messages) history_ids.push_back(m.id);
  EXPECT_EQ(history_ids, (std::vector<std::string>{"H", "A", "B"})) << "joined messages go into the history";

  auto found = sink.with_message("found pending message, starting agent run");
  ASSERT_EQ(found.size(), 1u);
  // The index is the processed count plus one, 0 + 1, and the prompt length is the five bytes of
  // "third".
  EXPECT_EQ(u64_field(found[0], "queue_index"), 1u);
  EXPECT_EQ(u64_field(found[0], "prompt_len"), 5u);
  auto elapsed = sink.with_message("warm session idle grace period elapsed; shutting down");
  ASSERT_EQ(elapsed.size(), 1u);
  // Counts runs, not messages: three messages were handled by one run.
  EXPECT_EQ(u64_field(elapsed[0], "processed_count"), 1u);
  EXPECT_TRUE(sessions->entries.empty()) << "the idle shutdown removes its own entry";
}

// The registry entry holds a different notifier from the one this task was given. The task must
// finish normally after its grace and still leave that entry in place.
TEST_F(DrainLoopTest, NothingQueuedIdlesForTheGraceAndLeavesANewerRegistrationAlone) {
  telemetry::CaptureSink sink;
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    auto mine = std::make_shared<runtime::Notify>();
    // A later ping registered the session anew: this task must not remove it.
    auto newer = std::make_shared<runtime::Notify>();
    sessions->entries.emplace("s1", WarmSession{newer, std::make_shared<tracker::PendingTrace>()});
    co_return co_await drain_warm_session(drain_runner(), client(), sessions, "s1", mine,
                                          std::make_shared<tracker::PendingTrace>(), options());
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sessions->entries.size(), 1u);
  // Exactly one wait is asked for, the whole idle grace; an empty queue causes no polling.
  EXPECT_EQ(timers.requested, std::vector<base::Nanos>{base::Nanos(600s)});
  auto drained = sink.with_message("queue drained; holding warm session for idle grace period");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(u64_field(drained[0], "idle_timeout_secs"), 600u);
  EXPECT_EQ(u64_field(drained[0], "processed_count"), 0u);
  EXPECT_EQ(sink.count("warm session idle grace period elapsed; shutting down"), 1u);
  EXPECT_TRUE(scripted.turns.empty());
}

// Steps one loop through three pings at different moments around the idle timeout, then lets the
// grace pass without a ping. Each ping must lead to one more read of the queue, which the attempt
// counts 2, 3 and 4 show.
TEST_F(DrainLoopTest, PingsWakeTheIdleWaitAndAPingThatRacesTheTimeoutIsSeen) {
  telemetry::CaptureSink sink;
  // From here a wait ends only through timers.fire() or a ping, so the test decides which comes
  // first.
  timers.auto_fire = false;
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto drain = start_drain(ex);
    const auto& notify = drain.notify;
    // A pending timer is the sign that the loop has reached its idle wait.
    EXPECT_TRUE(co_await eventually([&] { return timers.pending() == 1; }));
    notify->notify_one();  // a ping while idle
    // Both conditions are needed: the count shows that the queue was read again, the timer that
    // the loop is back in its wait. Firing before that would find no timer to fire.
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 2 && timers.pending() == 1; }));
    // The idle grace ends; a ping lands after the loop stopped listening on
    // the notifier (its wait was cancelled) and before it looked again.
    timers.fire();
    // Yields only until the wait has been withdrawn, so that the next ping lands in the short gap
    // before the loop looks at the notifier again.
    EXPECT_TRUE(co_await runtime::testing::yield_until([&] { return notify->waiters() == 0; }));
    notify->notify_one();
    // With nobody waiting, the ping is stored as a permit. The loop has to look for it before it
    // shuts down, or the ping would be lost.
    EXPECT_TRUE(notify->has_permit()) << "the loop should have left its idle wait";
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 3 && timers.pending() == 1; }));
    EXPECT_EQ(sessions->entries.size(), 1u);
    // A ping in the same turn as the timer is a ping too.
    timers.fire();
    // There is no await between the timer and this ping, so the loop finds both when it next runs.
    notify->notify_one();
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 4 && timers.pending() == 1; }));
    // No ping follows this one, so the grace really ends and the task returns.
    timers.fire();
    co_return co_await drain.result();
  });
  ASSERT_TRUE(result.has_value());
  // The first and the third ping woke the wait itself; the second came after the wait had ended
  // and is counted as the race below.
  EXPECT_EQ(sink.count("warm session woken by ping; re-checking queue"), 2u);
  EXPECT_EQ(sink.count("ping raced the idle timeout; re-checking queue"), 1u);
  EXPECT_EQ(sink.count("warm session idle grace period elapsed; shutting down"), 1u);
}

// The stop is made before the drain starts, so the first pass already finds the hold and goes
// straight to the idle wait.
TEST_F(DrainLoopTest, AStopHoldClaimsNothing) {
  telemetry::CaptureSink sink;
  // A message is available on every read, so the absence of a run can only come from the hold and
  // not from an empty queue.
  fake.set_default("GetPendingMessages", pending_reply({msg("A", "a")}));
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    aborts->abort("s1");
    co_return co_await drain();
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sink.count("stop hold: not claiming next queued message until ping"), 1u);
  // The hold is checked before the batch is fetched, so the queue is not even read.
  EXPECT_EQ(fake.attempts("GetPendingMessages"), 0u);
  EXPECT_TRUE(scripted.turns.empty());
}

// Places a stop between the start mark and the claim. The loop must close the primary without
// answering it, create no assistant message and leave the joined message alone.
TEST_F(DrainLoopTest, AStopBeforeTheRunStartsMarksThePrimaryDoneAndRunsNothing) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a"), msg("B", "b")}));
  // Hold the conflict check until the stop has been made.
  auto release = std::make_shared<std::promise<void>>();
  // The handler captures the future by value, and a shared_future can be copied where a plain
  // future cannot.
  std::shared_future<void> released = release->get_future().share();
  fake.push("GetSessionLastFileConflicts", Reply::handler([released](const test_support::RecordedRequest&) {
              released.wait();
              return Reply::message(proto::SessionLastFileConflictsResponse());
            }));
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto drain = start_drain(ex);
    // The conflict check comes after begin_start and before is_start_cancelled, so once the
    // request has arrived the loop is inside the window that this test needs.
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetSessionLastFileConflicts") == 1; }));
    EXPECT_TRUE(aborts->abort("s1")) << "the start mark must be there";
    // Lets the gate open only now; the loop then loads the session and finds the cancelled start.
    release->set_value();
    co_return co_await drain.result();
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sink.count("stop requested before the run started; not claiming message"), 1u);
  // B, the newest, is the primary. The pass ends before claim_joined, so no update for A is sent.
  EXPECT_EQ(status_updates(fake), std::vector<std::string>{"B=done"}) << "joined A stays queued";
  EXPECT_EQ(fake.attempts("CreateAssistantMessage"), 0u);
  EXPECT_TRUE(scripted.turns.empty());
  EXPECT_EQ(fake.attempts("GetPendingMessages"), 1u) << "the stop hold keeps the rest queued";
}

// Returns a default outcome after the abort, so to the loop this is a run that did not fail but
// neither marked its message nor handed a session back.
runtime::Task<base::Result<runner::RunOutcome>> run_until_aborted(std::shared_ptr<manager::ActiveRunAborts> aborts,
                                                                  runner::SessionTurn turn) {
  // Stands in for the run task: parked until a stop aborts it.
  auto ex = co_await asio::this_coro::executor;
  auto never = std::make_shared<runtime::Notify>();
  // The notifier is a parameter, not a capture, so the coroutine's own frame keeps it alive after
  // the lambda object is gone.
  auto wait = [](std::shared_ptr<runtime::Notify> n) -> runtime::Task<void> { co_await n->wait(); };
  auto task = runtime::spawn(ex, wait(never));
  // From here a stop for the session aborts the inner task, and the join below returns.
  aborts->register_run(turn.session_id, task.abort_handle());
  auto ended = co_await task.join();
  EXPECT_TRUE(ended.aborted());
  co_return runner::RunOutcome{};
}

// A stop during a run must end that run, close its message and hold back the next one, although B
// is waiting in the queue.
TEST_F(DrainLoopTest, AStopDuringTheRunEndsItAndTheHoldKeepsTheNextMessageQueued) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  // B answers every read after the first, so a second fetch would claim it and show up in the
  // updates and in the turns.
  fake.set_default("GetPendingMessages", pending_reply({msg("B", "b")}));
  scripted.scripts.push_back([this](runner::SessionTurn turn) { return run_until_aborted(aborts, std::move(turn)); });
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto drain = start_drain(ex);
    // The log line shows that the abort handle is registered. A stop made earlier would cancel the
    // start instead of ending a run.
    EXPECT_TRUE(co_await eventually([&] { return sink.count("registered active run abort handle") == 1; }));
    EXPECT_TRUE(aborts->abort("s1"));
    co_return co_await drain.result();
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(status_updates(fake), (std::vector<std::string>{"A=processing", "A=done"}));
  // The aborted run returned no session, so nothing can be kept warm.
  EXPECT_EQ(sink.count("invalidating warm cache (compaction, pause, or no-update); next message will cold-load"), 1u);
  EXPECT_EQ(sink.count("stop hold: not claiming next queued message until ping"), 1u);
  // The second pass stops at the hold before it fetches, which leaves the one read that found A.
  EXPECT_EQ(fake.attempts("GetPendingMessages"), 1u);
  EXPECT_EQ(scripted.turns.size(), 1u);
}

// Three messages come in three separate reads, so each gets a pass and a run of its own, and the
// load counts show which passes used the cache.
TEST_F(DrainLoopTest, TheWarmCacheSavesTheReloadUntilARunLeavesNoSession) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  fake.push("GetPendingMessages", pending_reply({msg("B", "b")}));
  fake.push("GetPendingMessages", pending_reply({msg("C", "c")}));
  scripted.scripts.push_back(nullptr);  // default: hands the session back
  // The run for B succeeds but returns no session, which must drop the history and force a load
  // for C.
  scripted.scripts.push_back(outcome_without_session);
  auto result = run_drain();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(scripted.turns.size(), 3u);
  // A cold load for A, the cache for B, a cold load again for C.
  EXPECT_EQ(fake.attempts("GetSession"), 2u);
  EXPECT_EQ(sink.count("reusing warm session cache (no history reload)"), 1u);
  EXPECT_EQ(sink.count("loaded session into warm cache (cold load)"), 2u);
  auto found = sink.with_message("found pending message, starting agent run");
  ASSERT_EQ(found.size(), 3u);
  // Two finished runs plus one. B's run counts although it left no session behind.
  EXPECT_EQ(u64_field(found[2], "queue_index"), 3u);
}

proto::GetToolCallResultResponse decision(bool found, std::string status) {
  proto::GetToolCallResultResponse answer;
  answer.set_found(found);
  answer.set_status(std::move(status));
  answer.set_result_summary("yes");
  return answer;
}

// Also fills a place in the scripted order, so that the reply pushed after it lands on the
// intended later call.
Reply status_ok() { return Reply::message(proto::UpdateMessageStatusResponse()); }

// Each row drains an empty queue once, so the loop turns to the paused turn and decides from its
// checkpoint and the tool call's status. The rows differ in what the manager answers; the checks
// cover the updates sent, the checkpoint file and the set of re-queued calls.
TEST(CheckpointRequeue, DecisionTable) {
  struct Case {
    std::string name;
    bool has_checkpoint = true;
    // The same id is put into the set for the already re-queued row and looked up there after each
    // drain.
    std::string tool_call_id = "call-1";
    std::optional<Reply> decision;            // GetToolCallResult's answer
    std::vector<Reply> updates;               // UpdateMessageStatus answers, in order
    bool already_requeued = false;            // the id is in the set before the pass
    std::vector<std::string> expect_updates;  // "<message>=<status>" sent
    bool expect_second_fetch = false;         // something re-queued: GetPendingMessages again
    bool expect_checkpoint = true;            // the file is still there afterwards
    bool expect_in_set = false;
    // Left empty when the row does not check the log.
    std::string expect_log;
  };
  // This status means that the turn was stopped: the checkpoint is discarded and the second
  // message is not tried. The INTERNAL error below is an ordinary failure, after which the
  // checkpoint stays and the second message is still tried.
  const Reply refused = Reply::status(grpc::StatusCode::FAILED_PRECONDITION, "turn stopped");
  const Reply broken = Reply::status(grpc::StatusCode::INTERNAL, "db");
  // The assistant message is re-queued before the user message, and one success is enough to read
  // the queue again. When both fail, the id is not left in the set, so the row ends with the
  // checkpoint present and the call not recorded as re-queued.
  const std::vector<Case> cases = {
      {.name = "no checkpoint", .has_checkpoint = false, .expect_checkpoint = false},
      {.name = "checkpoint without a tool call id", .tool_call_id = ""},
      {.name = "decision unreadable",
       .decision = Reply::status(grpc::StatusCode::INTERNAL, "db"),
       .expect_log = "checkpoint resume: could not read tool call decision; not re-queuing"},
      {.name = "tool call row gone",
       .decision = Reply::message(decision(false, "")),
       .expect_checkpoint = false,
       .expect_log = "checkpoint resume: tool call row is gone; discarding checkpoint"},
      {.name = "still executing",
       .decision = Reply::message(decision(true, "executing")),
       .expect_log = "checkpoint resume: decision still pending; waiting for the decide ping"},
      {.name = "still paused",
       .decision = Reply::message(decision(true, "paused")),
       .expect_log = "checkpoint resume: decision still pending; waiting for the decide ping"},
      {.name = "completed",
       .decision = Reply::message(decision(true, "completed")),
       .expect_updates = {"asst-9=queued", "user-9=queued"},
       .expect_second_fetch = true,
       .expect_in_set = true,
       .expect_log = "checkpoint resume: re-queued message"},
      {.name = "denied is a decision too",
       .decision = Reply::message(decision(true, "denied")),
       .expect_updates = {"asst-9=queued", "user-9=queued"},
       .expect_second_fetch = true,
       .expect_in_set = true},
      {.name = "turn was stopped",
       .decision = Reply::message(decision(true, "completed")),
       .updates = {refused},
       .expect_updates = {"asst-9=queued"},
       .expect_checkpoint = false,
       .expect_in_set = true,
       .expect_log = "checkpoint resume: turn was stopped; discarding checkpoint"},
      {.name = "first re-queue fails, second works",
       .decision = Reply::message(decision(true, "completed")),
       .updates = {broken, status_ok()},
       .expect_updates = {"asst-9=queued", "user-9=queued"},
       .expect_second_fetch = true,
       .expect_in_set = true,
       .expect_log = "checkpoint resume: failed to re-queue message"},
      {.name = "every re-queue fails",
       .decision = Reply::message(decision(true, "completed")),
       .updates = {broken, broken},
       .expect_updates = {"asst-9=queued", "user-9=queued"},
       .expect_in_set = false},
      {.name = "already re-queued in this process",
       .decision = Reply::message(decision(true, "completed")),
       .already_requeued = true,
       .expect_in_set = true,
       .expect_log = "checkpoint resume: already re-queued once in this process; not re-queuing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry::CaptureSink sink;
    DrainWorld w;
    if (c.has_checkpoint) {
      PauseCheckpoint cp;
      cp.session_id = "s1";
      cp.assistant_message_id = "asst-9";
      cp.user_message_id = "user-9";
      cp.tool_call_id = c.tool_call_id;
      cp.kind = "ask";
      w.write_checkpoint(cp);
    }
    // Rows without a decision are those whose checkpoint is missing or names no tool call, and
    // there the manager must not be asked.
    if (c.decision) w.fake.push("GetToolCallResult", *c.decision);
    for (const Reply& r : c.updates) w.fake.push("UpdateMessageStatus", r);
    if (c.already_requeued) w.requeued->insert("call-1");

    auto result = w.run_drain();
    // Holds for every row: trouble with a checkpoint never fails the drain, which goes on to its
    // idle wait.
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(status_updates(w.fake), c.expect_updates);
    // The first read finds nothing and leads to the checkpoint; the second happens only after an
    // update went through.
    EXPECT_EQ(w.fake.attempts("GetPendingMessages"), c.expect_second_fetch ? 2u : 1u);
    // A re-queue by itself does not remove the file. It disappears only when the tool call row is
    // gone or the turn was stopped.
    EXPECT_EQ(w.checkpoint_exists(), c.expect_checkpoint);
    EXPECT_EQ(w.requeued->contains("call-1"), c.expect_in_set);
    if (!c.expect_log.empty()) {
      EXPECT_GE(sink.count(c.expect_log), 1u);
    }
    // The decision is asked for even when the call is already in the set; what the set prevents is
    // another re-queue.
    const bool asked = c.has_checkpoint && !c.tool_call_id.empty();
    EXPECT_EQ(w.fake.attempts("GetToolCallResult"), asked ? 1u : 0u);
    if (asked) {
      auto sent = w.fake.requests_as<proto::GetToolCallResultRequest>("GetToolCallResult");
      EXPECT_EQ(sent[0].tool_call_id(), "call-1");
      EXPECT_EQ(sent[0].session_id(), "") << "the second field stays empty";
    }
    // The second read has no scripted message either, so even a successful re-queue starts no run
    // here.
    EXPECT_TRUE(w.scripted.turns.empty());
  }
}

// The conflict data can never be read, so the gate must retry with growing delays, give up in the
// end and leave the message queued.
TEST_F(DrainLoopTest, ConflictMetadataFailingEveryTimeBacksOffThenIdles) {
  telemetry::CaptureSink sink;
  fake.set_default("GetPendingMessages", pending_reply({msg("A", "a")}));
  fake.set_default("GetSessionLastFileConflicts", Reply::status(grpc::StatusCode::INTERNAL, "metadata store down"));
  auto result = run_drain();
  ASSERT_TRUE(result.has_value());
  // Five retry waits, 2 + 4 + 8 + 16 + 30 = 60 s, and then the idle grace of 600 s.
  EXPECT_EQ(timers.requested, (std::vector<base::Nanos>{2s, 4s, 8s, 16s, 30s, 600s}));
  EXPECT_EQ(sink.count("conflict metadata unavailable past budget; idling without claiming the queued message"), 1u);
  EXPECT_EQ(sink.count("conflict gate released; holding warm session until ping or idle timeout"), 1u);
  // The gate gave up, so the idle wait must be announced with the gate's line and not as an empty
  // queue.
  EXPECT_EQ(sink.count("queue drained; holding warm session for idle grace period"), 0u);
  auto retries = sink.with_message("conflict metadata unavailable; retrying before claiming the queued message");
  ASSERT_EQ(retries.size(), 5u);
  // Doubling 16 s would give 32 s, but the delay is capped at 30 s.
  EXPECT_EQ(u64_field(retries[4], "delay_ms"), 30000u);
  EXPECT_EQ(u64_field(retries[4], "failures"), 5u);
  EXPECT_TRUE(status_updates(fake).empty()) << "nothing is claimed while the gate blocks";
  EXPECT_TRUE(scripted.turns.empty());
}

TEST(MetadataRetryDelay, DoublesFromTwoSecondsUpToThirty) {
  // The fifth failure is the first to meet the cap. UINT32_MAX makes sure that a huge count still
  // gives the cap and does not overflow while doubling.
  const std::vector<std::pair<uint32_t, base::Nanos>> cases = {{1, 2s},  {2, 4s},  {3, 8s},          {4, 16s},
                                                               {5, 30s}, {6, 30s}, {UINT32_MAX, 30s}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(metadata_retry_delay(failures), delay) << failures;
  }
}

// An empty or blank action leaves the conflict unresolved. The gate names a conflict by its
// conflict path, or by the plain path when that is empty.
proto::SessionFileConflict conflict(std::string path, std::string conflict_path, std::string action) {
  proto::SessionFileConflict c;
  c.set_path(std::move(path));
  c.set_conflict_path(std::move(conflict_path));
  c.set_resolution_action(std::move(action));
  return c;
}

// The conflict data is readable but stays unresolved, so the gate checks it at a steady interval,
// without the growing delays used for failed reads, until its budget is spent.
TEST_F(DrainLoopTest, UnresolvedConflictsAreRecheckedEveryTwoSecondsForTheBudget) {
  telemetry::CaptureSink sink("info");
  fake.set_default("GetPendingMessages", pending_reply({msg("A", "a")}));
  proto::SessionLastFileConflictsResponse answer;
  answer.set_message_id("asst-0");
  *answer.add_conflicts() = conflict("a.txt", "a (conflict).txt", "  ");  // white space: unresolved
  *answer.add_conflicts() = conflict("b.txt", "", "");
  *answer.add_conflicts() = conflict("c.txt", "c (conflict).txt", "keep_mine");
  *answer.add_conflicts() = conflict("d.txt", "", "\u3000");  // Unicode white space: unresolved
  // The answer never changes, so only the budget can end the waiting.
  fake.set_default("GetSessionLastFileConflicts", Reply::message(answer));
  auto result = run_drain();
  ASSERT_TRUE(result.has_value());
  // 300 gate waits of 2 s make 600 s, and one idle wait follows. The assertion also guards the
  // back() call below.
  ASSERT_EQ(timers.requested.size(), 301u);
  EXPECT_EQ(std::count(timers.requested.begin(), timers.requested.end(), base::Nanos(2s)), 300);
  EXPECT_EQ(timers.requested.back(), base::Nanos(600s));
  auto blocked = sink.with_message(
      "session blocked on unresolved file conflicts in message metadata; not claiming next queued message");
  ASSERT_EQ(blocked.size(), 300u);
  // a, b and d count; c is resolved by keep_mine. The white space in a and d must not pass for an
  // answer.
  EXPECT_EQ(u64_field(blocked[0], "unresolved_conflict_count"), 3u);
  // a appears under its conflict path, while b and d have none and appear under their own path.
  EXPECT_EQ(std::get<telemetry::Bare>(telemetry::find_field(blocked[0], "unresolved_paths")->value()).text,
            R"(["a (conflict).txt","b.txt","d.txt"])");
  EXPECT_EQ(sink.count("conflict gate budget elapsed; idling without claiming the queued message"), 1u);
  EXPECT_EQ(sink.count("conflict gate released; holding warm session until ping or idle timeout"), 1u);
  EXPECT_TRUE(status_updates(fake).empty());
  EXPECT_TRUE(scripted.turns.empty());
}

// The first check finds an open conflict and the second a resolved one. A ping in between must end
// the gate's wait early, and the batch then runs.
TEST_F(DrainLoopTest, ResolvedConflictsLetTheBatchThroughAndAPingRechecksAtOnce) {
  telemetry::CaptureSink sink;
  timers.auto_fire = false;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  // A is served twice because a recheck starts a new pass, which fetches the batch again instead
  // of keeping the old one.
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  proto::SessionLastFileConflictsResponse blocked;
  *blocked.add_conflicts() = conflict("a.txt", "", "");
  fake.push("GetSessionLastFileConflicts", Reply::message(blocked));
  proto::SessionLastFileConflictsResponse resolved;
  *resolved.add_conflicts() = conflict("a.txt", "", "keep_theirs");
  fake.push("GetSessionLastFileConflicts", Reply::message(resolved));
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto drain = start_drain(ex);
    // This timer is the gate's wait of 2 s, not the idle grace, as the next check confirms.
    EXPECT_TRUE(co_await eventually([&] { return timers.pending() == 1; }));
    EXPECT_EQ(timers.requested.back(), base::Nanos(2s));
    drain.notify->notify_one();
    // One turn has run and a timer is pending again, so the loop has gone on to its idle wait.
    EXPECT_TRUE(co_await eventually([&] { return scripted.turns.size() == 1 && timers.pending() == 1; }));
    // Nothing will fire the idle timer, so the task is aborted, and joined so that it has ended
    // before the test returns.
    drain.task.abort();
    co_await drain.task.join();
  });
  EXPECT_EQ(sink.count("conflict gate woken by ping; rechecking"), 1u);
  EXPECT_EQ(sink.count("last-run file conflicts all resolved in message metadata"), 1u);
}

// Two runs fail in a row. After the first, B is queued and the loop goes on; after the second
// nothing is left, and the task ends with an error.
TEST_F(DrainLoopTest, AFailedRunEndsTheTaskUnlessAnotherMessageIsQueued) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  // B is pushed twice: the look ahead after the failed run reads it without claiming it, and the
  // next pass fetches it again.
  fake.push("GetPendingMessages", pending_reply({msg("B", "b")}));  // after the model error: queued
  fake.push("GetPendingMessages", pending_reply({msg("B", "b")}));
  fake.push("GetPendingMessages", pending_reply({}));  // after the second failure: nothing
  scripted.scripts.push_back([](runner::SessionTurn) { return fail_run(runner::model_error("rate limited")); });
  scripted.scripts.push_back([](runner::SessionTurn) { return fail_run(base::Error("disk full")); });
  auto result = run_drain();
  ASSERT_FALSE(result.has_value());
  // 13 is the gRPC code INTERNAL. The cause, "disk full", appears in the log and not in the
  // returned error.
  EXPECT_TRUE(base::has_status(result.error(), 13));
  EXPECT_EQ(result.error().innermost(), "agent run failed");
  EXPECT_EQ(status_updates(fake), (std::vector<std::string>{"A=processing", "A=done", "B=processing", "B=done"}))
      << "the primary is marked done whatever the run returned";
  auto model = sink.with_message("agent run failed: model error");
  ASSERT_EQ(model.size(), 1u);
  EXPECT_EQ(model[0].level, telemetry::Level::warn);
  // The match is on the whole message, so the model error and the "failed/paused" line are not
  // counted, though they begin with the same words.
  auto failed = sink.with_message("agent run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, telemetry::Level::error);
  EXPECT_EQ(sink.count("agent run failed/paused, but new/resumed pending message is queued. Continuing drain loop."),
            1u);
  // One load for A and one for B: the failed run consumed the history and handed nothing back.
  EXPECT_EQ(fake.attempts("GetSession"), 2u) << "a failed run drops the warm cache";
}

// Sends a single update without a retry, so one refused reply is enough to make the run's own mark
// fail.
runtime::Task<base::Result<runner::RunOutcome>> run_marking_done(manager::WorkspaceManagerClient client,
                                                                 runner::SessionTurn turn) {
  // What the runner's step between runs does at a normal end.
  auto marked = co_await mark_user_message_status(client, turn.session_id, turn.message_id, std::string(kStatusDone));
  runner::RunOutcome outcome;
  // Follows the manager's answer. When the update is refused this stays false, and after_run sends
  // "done" itself.
  outcome.user_message_done = marked.has_value();
  co_return outcome;
}

// Whichever side closes the primary, the manager hears "done" once.
TEST(DrainAfterRun, ThePrimaryIsMarkedDoneOnce) {
  const Reply broken = Reply::status(grpc::StatusCode::FAILED_PRECONDITION, "db");
  struct Case {
    std::string name;
    bool run_marks = false;       // the run marks the message itself
    bool run_mark_fails = false;  // ... and the manager refuses it
    bool run_fails = false;
    std::vector<std::string> expect_updates;
  };
  // Each row expects one accepted "done" for A. The row with the refused mark shows two attempts,
  // the run's and then the loop's.
  const std::vector<Case> cases = {
      {.name = "the run's end marked it", .run_marks = true, .expect_updates = {"A=processing", "A=done"}},
      {.name = "the run's mark was refused: the loop marks it",
       .run_marks = true,
       .run_mark_fails = true,
       .expect_updates = {"A=processing", "A=done", "A=done"}},
      {.name = "a run that did not mark it (pause, stop)", .expect_updates = {"A=processing", "A=done"}},
      {.name = "a failed run", .run_fails = true, .expect_updates = {"A=processing", "A=done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrainWorld w;
    w.fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
    if (c.run_mark_fails) {
      // The loop's claim takes the first reply, so the refusal below meets the run's own update.
      // The loop's later "done" gets the default answer.
      w.fake.push("UpdateMessageStatus", status_ok());  // processing
      w.fake.push("UpdateMessageStatus", broken);       // the run's done
    }
    if (c.run_marks) {
      w.scripted.scripts.push_back(
          [client = w.client()](runner::SessionTurn turn) { return run_marking_done(client, std::move(turn)); });
    } else if (c.run_fails) {
      w.scripted.scripts.push_back([](runner::SessionTurn) { return fail_run(base::Error("disk full")); });
    } else {
      // The outcome is a success without a session and without the done mark, as after a pause or
      // a stop.
      w.scripted.scripts.push_back(outcome_without_session);
    }
    (void)w.run_drain();
    // The row with the failed run ends the drain with an error, so the result is ignored and only
    // the updates and the run count are checked.
    EXPECT_EQ(status_updates(w.fake), c.expect_updates);
    EXPECT_EQ(w.scripted.turns.size(), 1u);
  }
}

// Each row breaks one step between reading the queue and starting the run. An unreadable queue or
// session fails the task; a claim or an assistant message that cannot be made only sends it idle,
// which ends in success.
TEST(DrainFailures, ClaimFailureTable) {
  const Reply broken = Reply::status(grpc::StatusCode::INTERNAL, "db");
  struct Case {
    std::string name;
    // What GetPendingMessages answers first; none: the script answers it.
    std::optional<std::vector<proto::Message>> pending = std::vector<proto::Message>{msg("A", "a")};
    std::function<void(FakeWorkspaceManager&)> script;
    bool expect_ok = true;
    std::vector<std::string> expect_updates;
    size_t expect_runs = 0;
    std::string expect_log;
    // Set only for the joined message row, where the message that could not be claimed must not
    // show up in the run's history.
    bool expect_no_history = false;  // the run's session holds no message
  };
  const std::vector<Case> cases = {
      {.name = "queued messages unreadable",
       .pending = std::nullopt,
       .script = [&](FakeWorkspaceManager& f) { f.push("GetPendingMessages", broken); },
       .expect_ok = false,
       .expect_log = "next_pending_message failed"},
      {.name = "session cannot be loaded",
       .script = [&](FakeWorkspaceManager& f) { f.push("GetSession", broken); },
       .expect_ok = false,
       .expect_log = "load_session failed"},
      {.name = "processing claim fails twice",
       .script =
           [&](FakeWorkspaceManager& f) {
             // Two refusals are needed because the claim is tried twice; with one, the second try
             // would succeed and the run would start.
             f.push("UpdateMessageStatus", broken);
             f.push("UpdateMessageStatus", broken);
           },
       .expect_updates = {"A=processing", "A=processing"},
       .expect_log = "failed to mark user message as processing; not starting run until the claim sticks"},
      {.name = "assistant message cannot be created",
       .script =
           [&](FakeWorkspaceManager& f) {
             // Creation is tried twice too. When both fail, A is put back as queued; the next row
             // fails only once and goes on to run.
             f.push("CreateAssistantMessage", broken);
             f.push("CreateAssistantMessage", broken);
           },
       .expect_updates = {"A=processing", "A=queued"},
       .expect_log = "failed to create assistant message; returning the message to the queue"},
      {.name = "assistant message created on the second try",
       .script = [&](FakeWorkspaceManager& f) { f.push("CreateAssistantMessage", broken); },
       .expect_updates = {"A=processing", "A=done"},
       .expect_runs = 1,
       .expect_log = "failed to create assistant message; retrying once"},
      {.name = "joined message cannot be claimed",
       .pending = std::vector<proto::Message>{msg("A", "a"), msg("B", "b")},
       .script =
           [&](FakeWorkspaceManager& f) {
             // The order matters: B's claim is accepted and both tries to close A are refused. The
             // run still starts for B alone, and B's "done" gets the default answer.
             f.push("UpdateMessageStatus", status_ok());  // B processing
             f.push("UpdateMessageStatus", broken);       // A done
             f.push("UpdateMessageStatus", broken);
           },
       .expect_updates = {"B=processing", "A=done", "A=done", "B=done"},
       .expect_runs = 1,
       .expect_log = "could not claim a queued message into this run; it will run after it",
       .expect_no_history = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry::CaptureSink sink;
    DrainWorld w;
    // Pushed before the row's script runs. In the row without pending messages the script's error
    // is therefore the first reply to the queue read.
    if (c.pending) w.fake.push("GetPendingMessages", pending_reply(*c.pending));
    c.script(w.fake);
    auto result = w.run_drain();
    EXPECT_EQ(result.has_value(), c.expect_ok);
    if (!result) {
      EXPECT_TRUE(base::has_status(result.error(), 13));
    }
    EXPECT_EQ(status_updates(w.fake), c.expect_updates);
    EXPECT_EQ(w.scripted.turns.size(), c.expect_runs);
    EXPECT_GE(sink.count(c.expect_log), 1u);
    if (c.expect_no_history && !w.scripted.turns.empty()) {
      // A never left the queue, so putting it into the history here would show it to the model
      // twice, now and in its own later run.
      EXPECT_TRUE(w.scripted.turns[0].session.messages.empty()) << "an unclaimed message is not history";
    }
  }
}

// The queued message already names an assistant message, so the run must write to that one and
// create no other. The test also checks that the message's settings reach the turn unchanged.
TEST_F(DrainLoopTest, APrimaryLinkedToAnAssistantMessageReusesIt) {
  telemetry::CaptureSink sink;
  proto::Message resumed = msg("A", "continue");
  resumed.set_assistant_message_id("asst-7");
  resumed.set_model("gpt-5-mini");
  resumed.set_context_window(300000);
  resumed.set_supports_vision(true);
  resumed.add_media("key-1");
  resumed.set_sent_at("2026-01-01T00:00:00Z");
  fake.push("GetPendingMessages", pending_reply({resumed}));
  ASSERT_TRUE(run_drain().has_value());
  EXPECT_EQ(fake.attempts("CreateAssistantMessage"), 0u);
  ASSERT_EQ(scripted.turns.size(), 1u);
  const runner::SessionTurn& turn = scripted.turns[0];
  EXPECT_EQ(turn.assistant_id, "asst-7");
  EXPECT_EQ(turn.model, "gpt-5-mini");
  EXPECT_EQ(turn.context_window, 300000u);
  // Compared as an optional, so an unset value would not pass for true.
  EXPECT_EQ(turn.supports_vision, std::optional<bool>(true));
  EXPECT_EQ(turn.media, std::vector<std::string>{"key-1"});
  EXPECT_EQ(turn.sent_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(sink.count("reusing existing assistant message"), 1u);
}

// The setting is 2^64 - 1 seconds, far more than can be expressed in nanoseconds with 64 bits. It
// must become the longest wait and not wrap to a short one, and a ping must still end it.
TEST_F(DrainLoopTest, AHugeIdleSettingSaturatesAndAPingStillWakesTheLoop) {
  telemetry::CaptureSink sink;
  env.set("SESSION_WARM_IDLE_TIMEOUT_SECS", "18446744073709551615");
  // Drops settings that were read earlier, so that from_env sees the value just set.
  config::env::testing::reset_caches();
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto opts = DrainOptions::from_env();
    EXPECT_EQ(opts.idle_timeout, base::kForever);
    opts.workspace_root = root;  // real timers, real clock
    // No fake timers are used here: the loop really waits, so the test goes by the log line and
    // the number of queue reads.
    auto drain = start_drain(ex, std::move(opts));
    EXPECT_TRUE(co_await eventually(
        [&] { return sink.count("queue drained; holding warm session for idle grace period") == 1; }));
    drain.notify->notify_one();
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 2; }));
    // A wait that had wrapped to a short time would already have ended the task.
    EXPECT_FALSE(drain.task.is_finished());
    // The wait would not end by itself, so the task has to be aborted.
    drain.task.abort();
    co_await drain.task.join();
  });
  auto drained = sink.with_message("queue drained; holding warm session for idle grace period");
  ASSERT_FALSE(drained.empty());
  // A billion seconds is about 31 years, a floor that a wrapped, small value would not reach.
  EXPECT_GT(u64_field(drained[0], "idle_timeout_secs"), 1'000'000'000u);
}

}  // namespace
}  // namespace session_control::drain_test
