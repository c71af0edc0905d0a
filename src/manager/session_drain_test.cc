#include "manager/session_drain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manager/session_drain_test_fixture.h"
#include "telemetry/capture_sink.h"

namespace manager::drain_test {
namespace {

using agent::checkpoint::PauseCheckpoint;

uint64_t u64_field(const telemetry::LogRecord& r, std::string_view name) {
  const auto* v = telemetry::find_field(r, name);
  return v ? std::get<uint64_t>(v->value()) : UINT64_MAX;
}

class DrainLoopTest : public DrainFixture {
 protected:
  // Runs one drain task to its end.
  base::Result<void> run_drain() {
    return runtime::testing::run([&]() -> runtime::Task<base::Result<void>> { co_return co_await drain(); });
  }
};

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
  ASSERT_NE(load, calls.end());
  ASSERT_NE(load + 1, calls.end());
  if (*(load + 1) == "GetSessionMessages") std::swap(*load, *(load + 1));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "GetPendingMessages", "GetSessionLastFileConflicts", "GetSessionMessages", "GetSession",
                       "UpdateMessageStatus", "UpdateMessageStatus", "UpdateMessageStatus", "CreateAssistantMessage",
                       "UpdateMessageStatus", "GetPendingMessages"}));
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
  EXPECT_EQ(turn.prompt, "third");
  EXPECT_EQ(turn.user_id, "u1");
  std::vector<std::string> history_ids;
  for (const auto& m : turn.session.messages) history_ids.push_back(m.id);
  EXPECT_EQ(history_ids, (std::vector<std::string>{"H", "A", "B"})) << "joined messages go into the history";

  auto found = sink.with_message("found pending message, starting agent run");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(u64_field(found[0], "queue_index"), 1u);
  EXPECT_EQ(u64_field(found[0], "prompt_len"), 5u);
  auto elapsed = sink.with_message("warm session idle grace period elapsed; shutting down");
  ASSERT_EQ(elapsed.size(), 1u);
  EXPECT_EQ(u64_field(elapsed[0], "processed_count"), 1u);
  EXPECT_TRUE(sessions->entries.empty()) << "the idle shutdown removes its own entry";
}

TEST_F(DrainLoopTest, NothingQueuedIdlesForTheGraceAndLeavesANewerRegistrationAlone) {
  telemetry::CaptureSink sink;
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    auto mine = std::make_shared<runtime::Notify>();
    // A later ping registered the session anew: this task must not remove it.
    auto newer = std::make_shared<runtime::Notify>();
    sessions->entries.emplace("s1", WarmSession{newer, std::make_shared<telemetry::PendingTrace>()});
    co_return co_await session_drain::drain_warm_session(drain_runner(), client(), sessions, "s1", mine,
                                                         std::make_shared<telemetry::PendingTrace>(), options());
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sessions->entries.size(), 1u);
  EXPECT_EQ(timers.requested, std::vector<base::Nanos>{base::Nanos(600s)});
  auto drained = sink.with_message("queue drained; holding warm session for idle grace period");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(u64_field(drained[0], "idle_timeout_secs"), 600u);
  EXPECT_EQ(u64_field(drained[0], "processed_count"), 0u);
  EXPECT_EQ(sink.count("warm session idle grace period elapsed; shutting down"), 1u);
  EXPECT_TRUE(scripted.turns.empty());
}

TEST_F(DrainLoopTest, PingsWakeTheIdleWaitAndAPingThatRacesTheTimeoutIsSeen) {
  telemetry::CaptureSink sink;
  timers.auto_fire = false;
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto notify = std::make_shared<runtime::Notify>();
    sessions->entries.emplace("s1", WarmSession{notify, std::make_shared<telemetry::PendingTrace>()});
    auto task = runtime::spawn(ex, session_drain::drain_warm_session(drain_runner(), client(), sessions, "s1", notify,
                                                                     std::make_shared<telemetry::PendingTrace>(),
                                                                     options()));
    EXPECT_TRUE(co_await eventually([&] { return timers.pending() == 1; }));
    notify->notify_one();  // a ping while idle
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 2 && timers.pending() == 1; }));
    // The idle grace ends; a ping lands while the loop waits for the
    // registry's lock, after it stopped listening on the notifier.
    {
      auto held = co_await sessions->lock.write();
      timers.fire();
      co_await runtime::testing::yield_until([] { return false; }, 200);
      notify->notify_one();
      EXPECT_TRUE(notify->has_permit()) << "the loop should have left its idle wait";
    }
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 3 && timers.pending() == 1; }));
    EXPECT_EQ(sessions->entries.size(), 1u);
    // A ping in the same turn as the timer is a ping too.
    timers.fire();
    notify->notify_one();
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 4 && timers.pending() == 1; }));
    timers.fire();
    auto joined = co_await task.join();
    co_return joined.value.value_or(base::fail("drain task did not finish"));
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sink.count("warm session woken by ping; re-checking queue"), 2u);
  EXPECT_EQ(sink.count("ping raced the idle timeout; re-checking queue"), 1u);
  EXPECT_EQ(sink.count("warm session idle grace period elapsed; shutting down"), 1u);
}

TEST_F(DrainLoopTest, AStopHoldClaimsNothing) {
  telemetry::CaptureSink sink;
  fake.set_default("GetPendingMessages", pending_reply({msg("A", "a")}));
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    co_await aborts->abort("s1");
    co_return co_await drain();
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sink.count("stop hold: not claiming next queued message until ping"), 1u);
  EXPECT_EQ(fake.attempts("GetPendingMessages"), 0u);
  EXPECT_TRUE(scripted.turns.empty());
}

TEST_F(DrainLoopTest, AStopBeforeTheRunStartsMarksThePrimaryDoneAndRunsNothing) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a"), msg("B", "b")}));
  // Hold the conflict check until the stop has been made.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  fake.push("GetSessionLastFileConflicts", Reply::handler([released](const test_support::RecordedRequest&) {
              released.wait();
              return Reply::message(proto::SessionLastFileConflictsResponse());
            }));
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto task = runtime::spawn(ex, drain());
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetSessionLastFileConflicts") == 1; }));
    EXPECT_TRUE(co_await aborts->abort("s1")) << "the start mark must be there";
    release->set_value();
    auto joined = co_await task.join();
    co_return joined.value.value_or(base::fail("drain task did not finish"));
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sink.count("stop requested before the run started; not claiming message"), 1u);
  EXPECT_EQ(status_updates(fake), std::vector<std::string>{"B=done"}) << "joined A stays queued";
  EXPECT_EQ(fake.attempts("CreateAssistantMessage"), 0u);
  EXPECT_TRUE(scripted.turns.empty());
  EXPECT_EQ(fake.attempts("GetPendingMessages"), 1u) << "the stop hold keeps the rest queued";
}

runtime::Task<base::Result<runner::RunOutcome>> run_until_aborted(std::shared_ptr<ActiveRunAborts> aborts,
                                                          runner::SessionTurn turn) {
  // Stands in for the run task: parked until a stop aborts it.
  auto ex = co_await asio::this_coro::executor;
  auto never = std::make_shared<runtime::Notify>();
  auto wait = [](std::shared_ptr<runtime::Notify> n) -> runtime::Task<void> { co_await n->wait(); };
  auto task = runtime::spawn(ex, wait(never));
  co_await aborts->register_run(turn.session_id, task.abort_handle());
  auto ended = co_await task.join();
  EXPECT_TRUE(ended.aborted());
  co_return runner::RunOutcome{};
}

TEST_F(DrainLoopTest, AStopDuringTheRunEndsItAndTheHoldKeepsTheNextMessageQueued) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  fake.set_default("GetPendingMessages", pending_reply({msg("B", "b")}));
  scripted.scripts.push_back([this](runner::SessionTurn turn) { return run_until_aborted(aborts, std::move(turn)); });
  auto result = runtime::testing::run([&]() -> runtime::Task<base::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto task = runtime::spawn(ex, drain());
    EXPECT_TRUE(co_await eventually([&] { return sink.count("registered active run abort handle") == 1; }));
    EXPECT_TRUE(co_await aborts->abort("s1"));
    auto joined = co_await task.join();
    co_return joined.value.value_or(base::fail("drain task did not finish"));
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(status_updates(fake), (std::vector<std::string>{"A=processing", "A=done"}));
  EXPECT_EQ(sink.count("invalidating warm cache (compaction, pause, or no-update); next message will cold-load"), 1u);
  EXPECT_EQ(sink.count("stop hold: not claiming next queued message until ping"), 1u);
  EXPECT_EQ(fake.attempts("GetPendingMessages"), 1u);
  EXPECT_EQ(scripted.turns.size(), 1u);
}

TEST_F(DrainLoopTest, TheWarmCacheSavesTheReloadUntilARunLeavesNoSession) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  fake.push("GetPendingMessages", pending_reply({msg("B", "b")}));
  fake.push("GetPendingMessages", pending_reply({msg("C", "c")}));
  scripted.scripts.push_back(nullptr);  // default: hands the session back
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
  EXPECT_EQ(u64_field(found[2], "queue_index"), 3u);
}

}  // namespace
}  // namespace manager::drain_test
