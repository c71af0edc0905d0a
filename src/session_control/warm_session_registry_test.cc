#include "session_control/warm_session_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "session_control/drain_loop_test_fixture.h"
#include "telemetry/capture_sink.h"

namespace session_control::drain_test {
namespace {

using agent::checkpoint::PauseCheckpoint;

runtime::Task<base::Result<runner::RunOutcome>> run_after(std::shared_ptr<runtime::Notify> release,
                                                          runner::SessionTurn turn) {
  co_await release->wait();
  runner::RunOutcome outcome;
  outcome.session = std::move(turn.session);
  co_return outcome;
}

runtime::Task<base::Result<runner::RunOutcome>> run_until_stopped(std::shared_ptr<manager::ActiveRunAborts> aborts,
                                                                  runner::SessionTurn turn) {
  auto ex = co_await asio::this_coro::executor;
  auto never = std::make_shared<runtime::Notify>();
  auto park = [](std::shared_ptr<runtime::Notify> n) -> runtime::Task<void> { co_await n->wait(); };
  auto task = runtime::spawn(ex, park(never));
  aborts->register_run(turn.session_id, task.abort_handle());
  co_await task.join();
  co_return runner::RunOutcome{};
}

// A reply that waits for the test before it answers.
struct HeldReply {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  Reply reply(Reply answer) const {
    std::shared_future<void> released = release->get_future().share();
    return Reply::handler([released, answer](const test_support::RecordedRequest&) {
      released.wait();
      return answer;
    });
  }
};

class RegistryTest : public DrainFixture {
 protected:
  RegistryTest() { timers.auto_fire = false; }

  std::shared_ptr<WarmSessionRegistry> make_registry() {
    return std::make_shared<WarmSessionRegistry>(drain_runner(), client(), options());
  }
};

TEST_F(RegistryTest, TheFirstPingSpawnsTheTaskAndLaterPingsOnlyWakeIt) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  auto release = std::make_shared<runtime::Notify>();
  scripted.scripts.push_back([release](runner::SessionTurn turn) { return run_after(release, std::move(turn)); });
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = make_registry();
    EXPECT_TRUE(registry->ping(ex, "s1"));
    EXPECT_TRUE(co_await eventually([&] { return scripted.turns.size() == 1; }));
    // While the run goes on, pings collapse into one stored wake-up.
    EXPECT_FALSE(registry->ping(ex, "s1"));
    EXPECT_FALSE(registry->ping(ex, "s1"));
    release->notify_one();
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 3 && timers.pending() == 1; }));
    // The grace ends: the task removes its own entry, and the next ping starts anew.
    timers.fire();
    EXPECT_TRUE(co_await eventually([&] { return sink.count("warm drain task completed") == 1; }));
    EXPECT_TRUE(registry->ping(ex, "s1"));
  });
  auto registered = sink.with_message("registered session as warm, spawning background drain task");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(std::get<uint64_t>(telemetry::find_field(registered[0], "warm_sessions_count")->value()), 1u);
  EXPECT_EQ(sink.count("ping: session already warm, waking idle drain loop"), 2u);
  EXPECT_EQ(sink.count("warm session woken by ping; re-checking queue"), 1u);
  EXPECT_EQ(sink.count("removed session from warm registry (cleanup)"), 0u);
}

TEST_F(RegistryTest, TwoPingsForAColdSessionStartOneTask) {
  telemetry::CaptureSink sink;
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = make_registry();
    // Both in one turn, before the new task has run: the second must find
    // the first one's registration.
    const bool first = registry->ping(ex, "s1");
    const bool second = registry->ping(ex, "s1");
    EXPECT_TRUE(first);
    EXPECT_FALSE(second) << "exactly one ping spawns the task";
    EXPECT_EQ(registry->sessions()->entries.size(), 1u);
    // The second ping's wake-up is stored: the task's first idle wait ends at once.
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 2 && timers.pending() == 1; }));
  });
  EXPECT_EQ(sink.count("registered session as warm, spawning background drain task"), 1u);
  EXPECT_EQ(sink.count("ping: session already warm, waking idle drain loop"), 1u);
  EXPECT_EQ(sink.count("warm session woken by ping; re-checking queue"), 1u);
}

TEST_F(RegistryTest, AFailedDrainTaskIsCleanedUpAndTheNextPingStartsAgain) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", Reply::status(grpc::StatusCode::INTERNAL, "db"));
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = make_registry();
    EXPECT_TRUE(registry->ping(ex, "s1"));
    EXPECT_TRUE(co_await eventually([&] { return sink.count("removed session from warm registry (cleanup)") == 1; }));
    EXPECT_TRUE(registry->ping(ex, "s1"));
    EXPECT_TRUE(co_await eventually([&] { return timers.pending() == 1; }));
  });
  auto failed = sink.with_message("warm drain task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(std::get<std::string>(telemetry::find_field(failed[0], "error")->value()).find("agent run failed"),
            std::string::npos);
  // Errors are logged in their display form: a status error's message once.
  auto next = sink.with_message("next_pending_message failed");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(std::get<std::string>(telemetry::find_field(next[0], "error")->value()),
            "workspace manager rpc failed: db (Internal error)");
}

TEST_F(RegistryTest, APingWhileAFailedTaskEndsIsNotLost) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  // The check after the failed run: held until the ping has come.
  HeldReply held;
  fake.push("GetPendingMessages", held.reply(pending_reply({})));
  fake.push("GetPendingMessages", pending_reply({msg("B", "b")}));
  scripted.scripts.push_back([](runner::SessionTurn) { return fail_run(base::Error("disk full")); });
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = make_registry();
    EXPECT_TRUE(registry->ping(ex, "s1"));
    EXPECT_TRUE(co_await eventually([&] { return fake.attempts("GetPendingMessages") == 2; }));
    // The loop no longer listens: this ping only finds the entry.
    EXPECT_FALSE(registry->ping(ex, "s1"));
    held.release->set_value();
    EXPECT_TRUE(co_await eventually([&] { return scripted.turns.size() == 2; }));
    if (scripted.turns.size() == 2) {
      EXPECT_EQ(scripted.turns[1].message_id, "B");
    }
    EXPECT_EQ(sink.count("removed session from warm registry (cleanup)"), 0u);
  });
  EXPECT_EQ(sink.count("warm drain task failed"), 1u);
  EXPECT_EQ(sink.count("ping arrived while the failed drain task ended; spawning a new drain task"), 1u);
}

TEST_F(RegistryTest, AStopSetsTheHoldAndClearsTheCheckpointWithoutAWarmSession) {
  telemetry::CaptureSink sink;
  PauseCheckpoint cp;
  cp.session_id = "s1";
  cp.tool_call_id = "call-1";
  write_checkpoint(cp);
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = make_registry();
    EXPECT_FALSE(co_await registry->abort("s1"));
    EXPECT_TRUE(registry->aborts()->has_stop_hold("s1"));
    // What the control loop does for the next ping: lift the hold, then ping.
    registry->aborts()->clear_stop_hold("s1");
    EXPECT_TRUE(registry->ping(ex, "s1"));
    EXPECT_TRUE(co_await eventually([&] { return timers.pending() == 1; }));
  });
  EXPECT_FALSE(checkpoint_exists());
  EXPECT_EQ(sink.count("abort requested but no active run handle registered"), 1u);
  EXPECT_EQ(fake.attempts("GetPendingMessages"), 1u);
}

TEST_F(RegistryTest, AStopReachesTheRunningRunAndAFailedCheckpointClearIsOnlyLogged) {
  telemetry::CaptureSink sink;
  fake.push("GetPendingMessages", pending_reply({msg("A", "a")}));
  scripted.scripts.push_back([this](runner::SessionTurn turn) { return run_until_stopped(aborts, std::move(turn)); });
  // A directory where the checkpoint file belongs cannot be removed as a file.
  std::filesystem::create_directories(agent::checkpoint::checkpoint_path(root, "s1") / "occupied");
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = make_registry();
    EXPECT_TRUE(registry->ping(ex, "s1"));
    EXPECT_TRUE(co_await eventually([&] { return sink.count("registered active run abort handle") == 1; }));
    EXPECT_TRUE(co_await registry->abort("s1"));
    EXPECT_TRUE(co_await eventually([&] { return timers.pending() == 1; }));
  });
  EXPECT_EQ(sink.count("stop: failed to clear pause checkpoint"), 1u);
  EXPECT_EQ(sink.count("aborting active agent run"), 1u);
  EXPECT_EQ(status_updates(fake), (std::vector<std::string>{"A=processing", "A=done"}));
}

TEST_F(RegistryTest, SessionIdsThatAreNotPlainPathSegmentsAreRefused) {
  telemetry::CaptureSink sink;
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto registry = make_registry();
    for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", "a\\b", "x\ny", std::string("n\0l", 3)}) {
      EXPECT_FALSE(registry->ping(ex, bad)) << bad;
      EXPECT_FALSE(co_await registry->abort(bad)) << bad;
      EXPECT_FALSE(registry->aborts()->has_stop_hold(bad)) << bad;
    }
  });
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(sink.count("registered session as warm, spawning background drain task"), 0u);
}

}  // namespace
}  // namespace session_control::drain_test
