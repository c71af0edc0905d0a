#include "manager/active_run_aborts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/notify.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"

namespace manager {
namespace {

using runtime::JoinHandle;
using runtime::Task;

Task<void> park(std::shared_ptr<runtime::Notify> never) { co_await never->wait(); }

// A live task standing in for a run task: parked until aborted.
struct FakeRun {
  std::shared_ptr<runtime::Notify> never = std::make_shared<runtime::Notify>();
  JoinHandle<void> task;

  static Task<FakeRun> start() {
    FakeRun run;
    auto ex = co_await asio::this_coro::executor;
    run.task = runtime::spawn(ex, park(run.never));
    co_await runtime::testing::yield_until([&] { return run.never->waiters() == 1; });
    co_return run;
  }
  runtime::AbortHandle handle() const { return task.abort_handle(); }
  // Lets a requested abort land, then tells whether the task was aborted.
  Task<bool> aborted() const {
    co_await runtime::testing::yield_until([&] { return task.is_finished(); }, 100);
    co_return task.is_finished();
  }
  // Lets a run that was not aborted end on its own.
  Task<void> finish() {
    never->notify_one();
    co_await task.join();
  }
};

std::string session_of(const telemetry::LogRecord& r) {
  const auto* v = telemetry::find_field(r, "session_id");
  return v ? std::get<std::string>(v->value()) : "";
}

TEST(ActiveRunAborts, AbortWithNothingRegisteredWarnsAndSetsTheHold) {
  telemetry::CaptureSink sink;
  auto aborts = ActiveRunAborts::create();
  EXPECT_FALSE(aborts->abort("s1"));
  EXPECT_TRUE(aborts->has_stop_hold("s1"));
  EXPECT_FALSE(aborts->has_stop_hold("s2"));
  EXPECT_FALSE(aborts->is_start_cancelled("s1"));
  ASSERT_EQ(sink.count("abort requested but no active run handle registered"), 1u);
  EXPECT_EQ(sink.with_message("abort requested but no active run handle registered")[0].target,
            "manager::active_aborts");
}

TEST(ActiveRunAborts, StopDuringStartCancelsAndRegisterAbortsAtOnce) {
  telemetry::CaptureSink sink;
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    aborts->begin_start("s1");
    EXPECT_FALSE(aborts->is_start_cancelled("s1"));
    EXPECT_TRUE(aborts->abort("s1"));
    EXPECT_TRUE(aborts->is_start_cancelled("s1"));
    aborts->begin_start("s1");  // an existing mark keeps its flag
    EXPECT_TRUE(aborts->is_start_cancelled("s1"));

    FakeRun run = co_await FakeRun::start();
    aborts->register_run("s1", run.handle());
    EXPECT_TRUE(co_await run.aborted());
    // The start mark is gone and no handle was kept: a second stop finds nothing.
    EXPECT_FALSE(aborts->is_start_cancelled("s1"));
    EXPECT_FALSE(aborts->abort("s1"));
  });
  EXPECT_EQ(sink.count("stop requested while run is starting; cancelling before spawn"), 1u);
  EXPECT_EQ(sink.count("run registered after stop during start-up; aborting immediately"), 1u);
  EXPECT_EQ(sink.count("registered active run abort handle"), 0u);
  // Only the second stop, which found nothing, warns.
  EXPECT_EQ(sink.count("abort requested but no active run handle registered"), 1u);
}

TEST(ActiveRunAborts, StopAfterRegisterAbortsTheRunTask) {
  telemetry::CaptureSink sink;
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    aborts->begin_start("s1");
    FakeRun run = co_await FakeRun::start();
    aborts->register_run("s1", run.handle());
    EXPECT_FALSE(co_await run.aborted());
    EXPECT_TRUE(aborts->abort("s1"));
    EXPECT_TRUE(co_await run.aborted());
  });
  EXPECT_EQ(sink.count("registered active run abort handle"), 1u);
  EXPECT_EQ(sink.count("aborting active agent run"), 1u);
  EXPECT_EQ(sink.count("abort requested but no active run handle registered"), 0u);
}

TEST(ActiveRunAborts, SecondRegisterDropsTheFirstHandleWithoutAbortingIt) {
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    FakeRun first = co_await FakeRun::start();
    FakeRun second = co_await FakeRun::start();
    aborts->register_run("s1", first.handle());
    aborts->register_run("s1", second.handle());
    EXPECT_FALSE(co_await first.aborted());
    EXPECT_TRUE(aborts->abort("s1"));
    EXPECT_TRUE(co_await second.aborted());
    EXPECT_FALSE(co_await first.aborted());
    co_await first.finish();
  });
}

TEST(ActiveRunAborts, ParentStopAbortsEveryRegisteredChild) {
  telemetry::CaptureSink sink;
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    FakeRun parent = co_await FakeRun::start();
    FakeRun child_a = co_await FakeRun::start();
    FakeRun child_b = co_await FakeRun::start();
    aborts->register_run("p", parent.handle());
    aborts->register_child("p", "c1", child_a.handle());
    aborts->register_child("p", "c2", child_b.handle());
    EXPECT_TRUE(aborts->abort("p"));
    EXPECT_TRUE(co_await parent.aborted());
    EXPECT_TRUE(co_await child_a.aborted());
    EXPECT_TRUE(co_await child_b.aborted());
    // The parent's set went with the stop: a later stop reaches no child.
    EXPECT_FALSE(aborts->abort("p"));
  });
  std::vector<std::string> stopped;
  for (const auto& r : sink.with_message("aborting active agent run")) stopped.push_back(session_of(r));
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"c1", "c2", "p"}));
  EXPECT_EQ(sink.count("registered active child run abort handle"), 2u);
}

TEST(ActiveRunAborts, ChildAlreadyClearedGivesNoWarningWhenTheParentWasStopped) {
  telemetry::CaptureSink sink;
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    FakeRun parent = co_await FakeRun::start();
    FakeRun child = co_await FakeRun::start();
    aborts->register_run("p", parent.handle());
    aborts->register_child("p", "c1", child.handle());
    aborts->clear_child("p", "c1");
    EXPECT_TRUE(aborts->abort("p"));
    EXPECT_TRUE(co_await parent.aborted());
    EXPECT_FALSE(co_await child.aborted()) << "clear_child must drop the handle without aborting";
    co_await child.finish();
  });
  EXPECT_EQ(sink.count("abort requested but no active run handle registered"), 0u);
  EXPECT_EQ(sink.count("cleared active run abort handle"), 1u);
}

TEST(ActiveRunAborts, ChildOfAnEndedParentIsAbortedAtOnce) {
  telemetry::CaptureSink sink;
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    FakeRun parent = co_await FakeRun::start();
    FakeRun child = co_await FakeRun::start();
    aborts->register_run("p", parent.handle());
    aborts->clear("p");
    aborts->register_child("p", "c1", child.handle());
    EXPECT_TRUE(co_await child.aborted());
    EXPECT_FALSE(co_await parent.aborted());
    co_await parent.finish();
  });
  EXPECT_EQ(sink.count("subagent registered after parent ended; aborting immediately"), 1u);
}

TEST(ActiveRunAborts, StoppingAChildDirectlyTakesItOutOfItsParentsSet) {
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    FakeRun parent = co_await FakeRun::start();
    FakeRun child = co_await FakeRun::start();
    aborts->register_run("p", parent.handle());
    aborts->register_child("p", "c1", child.handle());
    EXPECT_TRUE(aborts->abort("c1"));
    EXPECT_TRUE(co_await child.aborted());
    EXPECT_TRUE(aborts->abort("p"));
    EXPECT_TRUE(co_await parent.aborted());
  });
}

TEST(ActiveRunAborts, ClearAndClearStopHoldTouchOnlyTheirOwnParts) {
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    EXPECT_FALSE(aborts->abort("s1"));
    aborts->clear("s1");
    EXPECT_TRUE(aborts->has_stop_hold("s1")) << "clear must not lift a stop hold";

    FakeRun run = co_await FakeRun::start();
    aborts->register_run("s1", run.handle());
    aborts->clear_stop_hold("s1");
    EXPECT_FALSE(aborts->has_stop_hold("s1"));
    EXPECT_TRUE(aborts->abort("s1")) << "clear_stop_hold must not drop the handle";
    EXPECT_TRUE(co_await run.aborted());

    aborts->begin_start("s2");
    aborts->clear("s2");
    EXPECT_FALSE(aborts->abort("s2")) << "clear drops the start mark";
  });
}

TEST(ActiveRunAborts, ClearedRunIsNotAbortedByALaterStop) {
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    FakeRun run = co_await FakeRun::start();
    aborts->register_run("s1", run.handle());
    aborts->clear("s1");
    EXPECT_FALSE(aborts->abort("s1"));
    EXPECT_FALSE(co_await run.aborted());
    co_await run.finish();
  });
}

// Parent runs that dispatched children and ended leave nothing behind, and a
// parent whose children all ended still reaches the next one it starts.
TEST(ActiveRunAborts, EndedParentsAndChildrenLeaveNothingBehind) {
  runtime::testing::run([&]() -> Task<void> {
    auto aborts = ActiveRunAborts::create();
    const std::vector<std::string> parents = {"p1", "p2", "p3"};
    for (const std::string& parent : parents) {
      FakeRun run = co_await FakeRun::start();
      FakeRun child = co_await FakeRun::start();
      aborts->begin_start(parent);
      aborts->register_run(parent, run.handle());
      aborts->register_child(parent, parent + "-c1", child.handle());
      aborts->clear_child(parent, parent + "-c1");

      FakeRun next = co_await FakeRun::start();
      aborts->register_child(parent, parent + "-c2", next.handle());
      if (parent == "p2") {
        EXPECT_TRUE(aborts->abort(parent));
        EXPECT_TRUE(co_await next.aborted()) << "the set emptied before must not lose the next child";
        EXPECT_TRUE(co_await run.aborted());
        aborts->clear_child(parent, parent + "-c2");
        aborts->clear(parent);
        aborts->clear_stop_hold(parent);
      } else {
        aborts->clear_child(parent, parent + "-c2");
        aborts->clear(parent);
        co_await next.finish();
        co_await run.finish();
      }
      co_await child.finish();
      EXPECT_TRUE(aborts->empty()) << parent;
    }
  });
}

}  // namespace
}  // namespace manager
