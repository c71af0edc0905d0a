#include "runtime/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime/notify.h"
#include "runtime/testing.h"
#include "runtime/timer.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

Task<int> answer(int* started) {
  ++*started;
  co_return 42;
}

Task<int> park_forever(Notify* never, int* reached) {
  ++*reached;
  co_await never->wait();
  ++*reached;  // must not run
  co_return 1;
}

Task<void> throws_runtime_error() {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("disk on fire");
}

TEST(Task, JoinGivesValueAndSpawnNeverRunsInline) {
  int started = 0;
  auto result = testing::run([&]() -> Task<JoinResult<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto handle = spawn(ex, answer(&started));
    EXPECT_EQ(started, 0) << "spawn must not run the task inside its caller";
    co_return co_await handle.join();
  });
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.value, 42);
  EXPECT_EQ(started, 1);
}

TEST(Task, AbortLandsWhileParkedAndAgainAfterFinishDoesNothing) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify never;
    int reached = 0;
    auto handle = spawn(ex, park_forever(&never, &reached));
    co_await sleep_for(1ms);
    EXPECT_EQ(reached, 1);
    handle.abort();
    auto result = co_await handle.join();
    EXPECT_TRUE(result.aborted());
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(never.waiters(), 0u);
    handle.abort();  // finished: nothing happens
    EXPECT_TRUE(handle.is_finished());
  });
}

TEST(Task, AbortBeforeStartMeansTheBodyNeverRuns) {
  int started = 0;
  auto result = testing::run([&]() -> Task<JoinResult<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto handle = spawn(ex, answer(&started));
    handle.abort_handle().abort();
    co_return co_await handle.join();
  });
  EXPECT_TRUE(result.aborted());
  EXPECT_EQ(started, 0);
}

Task<int> wait_then(Notify* go, int value) {
  co_await go->wait();
  co_return value;
}

TEST(Task, DroppedHandleDetachesAndEveryJoinerSeesTheEnd) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify go;
    AbortHandle detached_abort;
    {
      auto dropped = spawn(ex, wait_then(&go, 1));
      detached_abort = dropped.abort_handle();
    }
    auto handle = spawn(ex, wait_then(&go, 2));
    auto first = spawn(ex, handle.join());
    auto second = spawn(ex, handle.join());
    EXPECT_TRUE(co_await testing::yield_until([&] { return go.waiters() == 2; }));
    EXPECT_FALSE(detached_abort.is_finished()) << "dropping the handle ended the task";
    go.notify_waiters();
    auto a = co_await first.join();
    auto b = co_await second.join();
    EXPECT_EQ(a.value->value, 2);
    EXPECT_EQ(b.value->value, 2);
    EXPECT_EQ((co_await handle.join()).value, 2);
    EXPECT_TRUE(co_await testing::yield_until([&] { return detached_abort.is_finished(); }));
  });
}

TEST(Task, EscapedExceptionEndsOnlyThatTaskWithItsMessage) {
  auto result = testing::run([]() -> Task<JoinResult<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto handle = spawn(ex, throws_runtime_error());
    co_return co_await handle.join();
  });
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.error, "disk on fire");
}

TEST(Task, OnlyOperationAbortedCountsAsAnAbort) {
  struct Case {
    const char* name;
    std::exception_ptr fault;
    bool abort;
  };
  const Case cases[] = {
      {"operation_aborted", std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), true},
      {"other system error", std::make_exception_ptr(asio::system_error(asio::error::timed_out)), false},
      {"plain exception", std::make_exception_ptr(std::runtime_error("operation aborted")), false},
      {"not an exception type", std::make_exception_ptr(7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_abort(c.fault), c.abort) << c.name;
}

}  // namespace
}  // namespace runtime
