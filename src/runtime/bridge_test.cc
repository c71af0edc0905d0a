/*
 * Checks that a coroutine waiting on a Completion is resumed once, on its own loop, by whichever
 * comes first: a value or an abort. Each test passes a start function that completes inline, hands
 * the Completion to a thread or keeps it for later, which fixes the order of the competing events.
 * Worker threads are declared outside start so that the test can join them after the coroutine has
 * resumed.
 */
#include "runtime/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing.h"

namespace runtime {
namespace {

TEST(Bridge, AValueFromAnotherThreadResumesTheCallerOnceOnItsLoop) {
  testing::run([]() -> Task<void> {
    const auto loop_thread = std::this_thread::get_id();
    std::thread worker;
    auto start = [&worker](Completion<std::string> done) {
      worker = std::thread([done] {
        // Both calls only post to the loop. The first post to run marks the caller as resolved,
        // and the second then finds it so and does nothing.
        done.complete("first");
        done.complete("second");  // dropped: the caller was already resumed
      });
    };
    std::string value = co_await await_completion<std::string>(std::move(start));
    // The caller may resume while the worker is still sending its second value, so the thread is
    // joined before it goes out of scope.
    worker.join();
    EXPECT_EQ(value, "first");
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  });
}

TEST(Bridge, ACompletionOnTheLoopIsPostedNeverRunInline) {
  std::vector<std::string> order;
  testing::run([&]() -> Task<void> {
    auto start = [&order](Completion<int> done) {
      // Even on the loop's own thread the value is posted, so start runs to its end before the
      // coroutine goes on.
      done.complete(7);
      order.push_back("start returned");
    };
    int value = co_await await_completion<int>(std::move(start));
    order.push_back("resumed with " + std::to_string(value));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"start returned", "resumed with 7"}));
}

TEST(Bridge, AValueGivenOnTheLoopWinsOverOneStillOnItsWayFromAnotherThread) {
  testing::run([]() -> Task<void> {
    std::thread worker;
    auto start = [&worker](Completion<std::string> done) {
      // Resolves the caller before the worker exists, so the worker's value always arrives too
      // late, however the threads are scheduled.
      done.complete_on_loop("on the loop");
      worker = std::thread([done] { done.complete("from the worker"); });
    };
    std::string value = co_await await_completion<std::string>(std::move(start));
    worker.join();
    EXPECT_EQ(value, "on the loop");
  });
}

TEST(Bridge, AnAbortedCallerRunsTheCancelActionAndALateValueIsDropped) {
  std::optional<Completion<int>> kept;
  int cancels = 0;
  testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The captures live in the lambda object, not in the coroutine's frame, so wait must outlive
    // the task; the join below sees to that.
    auto wait = [&]() -> Task<int> {
      auto start = [&kept](Completion<int> done) { kept.emplace(std::move(done)); };
      auto cancel = [&cancels] { ++cancels; };
      co_return co_await await_completion<int>(std::move(start), std::move(cancel));
    };
    auto caller = spawn(ex, wait());
    // The abort has to come after start has stored the Completion, or there would be nothing to
    // complete late.
    co_await testing::yield_until([&] { return kept.has_value(); });
    caller.abort();
    auto result = co_await caller.join();
    EXPECT_TRUE(result.aborted());
    EXPECT_TRUE(kept->resolved());
    kept->complete(1);  // after the cancellation: nobody is resumed twice
    co_await testing::yield();
    // The kept copy counts as outstanding work and is declared outside the run, so it has to be
    // released here for the loop to end.
    kept.reset();
  });
  EXPECT_EQ(cancels, 1);
}

TEST(Bridge, TheLoopWaitsForAnOutstandingForeignCompletion) {
  std::atomic<bool> reported{false};
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::thread worker;
  testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wait = [&]() -> Task<void> {
      auto start = [&](Completion<bool> done) {
        worker = std::thread([done, gate, &reported] {
          gate.wait();
          // Set before the completion is posted, so a loop that waited for the completion must
          // also see the flag.
          reported = true;
          done.complete(true);
        });
      };
      co_await await_completion<bool>(std::move(start));
    };
    auto caller = spawn(ex, wait());
    co_await testing::yield();
    caller.abort();  // the caller leaves at once; the worker still reports back
    // The gate is still shut, so the caller has ended while the worker has yet to report.
    EXPECT_TRUE((co_await caller.join()).aborted());
    open.set_value();
  });
  // The test loop drains until the worker's completion has been posted.
  EXPECT_TRUE(reported.load());
  worker.join();
}

}  // namespace
}  // namespace runtime
