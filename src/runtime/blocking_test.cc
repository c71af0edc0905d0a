/*
 * Checks how the blocking pool treats its callers and its jobs: where each runs, what an abort
 * does to them and what shutdown drops. Most jobs wait on a shared future used as a gate, so a
 * test decides when a job may end and can look at the caller while the job is certainly still
 * running. The plain call lets an aborted caller go at once, the borrowing call holds it until the
 * job ends, and the shutdown test fills every pool thread to force one job to stay queued.
 */
#include "runtime/blocking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing.h"
#include "tests/support/fresh_process.h"

namespace runtime {
namespace {

// Waits on the pool for a job that cannot finish until the gate opens. The job captures by value
// because an aborted caller's frame is gone while the job still runs; the shared flag lets the
// test see that it finished.
Task<int> wait_for_gate(std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> ran_to_end) {
  auto job = [gate, ran_to_end] {
    gate.wait();
    ran_to_end->store(true);
    return 5;
  };
  co_return co_await on_blocking_pool(std::move(job));
}

TEST(BlockingPool, RunsOffTheLoopAndResumesTheCallerOnItsExecutor) {
  testing::run([]() -> Task<void> {
    const auto loop_thread = std::this_thread::get_id();
    // The job returns the id of the thread it runs on, so the two comparisons below cover both
    // directions of the hop.
    auto pool_thread = co_await on_blocking_pool([] { return std::this_thread::get_id(); });
    EXPECT_NE(pool_thread, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);

    std::string message;
    try {
      // The exception is caught on the pool thread, carried back as a value and rethrown here, so
      // the catch runs on the loop.
      co_await on_blocking_pool([] { throw std::runtime_error("walk failed"); });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "walk failed");
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  });
}

TEST(BlockingPool, AbortedCallerSeesAbortAtOnceWhileTheJobRunsToItsEnd) {
  auto ran_to_end = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto caller = spawn(ex, wait_for_gate(gate, ran_to_end));
    // Gives the spawned caller a turn to hand its job to the pool before the abort.
    co_await testing::yield();
    caller.abort();
    auto result = co_await caller.join();
    EXPECT_TRUE(result.aborted());
    // The gate is still shut, so the join above cannot have waited for the job.
    EXPECT_FALSE(ran_to_end->load());
    open.set_value();
  });
  // The test runner drains the job's report before it returns.
  EXPECT_TRUE(ran_to_end->load());
}

// A job that reads its caller's locals by reference: an abort must not end
// the caller (and free those locals) while the job still reads them.
Task<void> borrow_locals(std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> read_after_gate) {
  // 1000 elements of 7 add up to the 7000 the job checks for.
  std::vector<int> locals(1000, 7);
  auto job = [&] {
    gate.wait();
    long sum = 0;
    for (int v : locals) sum += v;  // freed memory here is what ASan would catch
    read_after_gate->store(sum == 7000);
  };
  co_await on_blocking_pool_borrowing(std::move(job));
  co_await testing::yield();  // where the abort lands
  ADD_FAILURE() << "an aborted caller went on past its next co_await";
}

// The counterpart of the plain call: here the abort stays pending while the job holds references
// into the caller's frame.
TEST(BlockingPool, AnAbortedBorrowingCallerEndsOnlyAfterItsJob) {
  auto read_after_gate = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto caller = spawn(ex, borrow_locals(gate, read_after_gate));
    co_await testing::yield();
    caller.abort();
    // Twenty turns of the loop give a caller that was resumed too early time to finish and be
    // noticed.
    for (int i = 0; i < 20; ++i) co_await testing::yield();
    EXPECT_FALSE(caller.is_finished());
    open.set_value();
    auto result = co_await caller.join();
    EXPECT_TRUE(result.aborted());
    EXPECT_TRUE(read_after_gate->load());
  });
}

// Joining the pool ends it for the whole process: the tests after this one
// in the same binary still need theirs.
TEST(BlockingPool, ShutdownLetsRunningJobsFinishAndDropsQueuedOnes) {
  test_support::in_a_fresh_process([] {
    const unsigned cores = std::thread::hardware_concurrency();
    // Has to match the pool's own sizing: with fewer jobs a thread would be free to run the one
    // meant to stay queued.
    const std::size_t threads = cores == 0 ? 4 : cores;  // the pool's size
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> queued_ran{false};
    for (std::size_t i = 0; i < threads; ++i) {
      asio::post(blocking_pool(), [&, gate] {
        ++started;
        gate.wait();
        ++finished;
      });
    }
    while (started.load() < threads) std::this_thread::yield();
    // Every thread is blocked at the gate by now, so this job can only wait in the queue.
    asio::post(blocking_pool(), [&] { queued_ran = true; });

    // A zero bound returns without waiting, but this first call already stops the pool, so the
    // queued job is dropped before the gate opens.
    EXPECT_FALSE(join_blocking_pool(std::chrono::milliseconds(0))) << "running jobs hold the pool";
    open.set_value();
    // The second call does not stop the pool again; it waits on the same shared future as the
    // first.
    EXPECT_TRUE(join_blocking_pool(std::chrono::seconds(60)));
    EXPECT_EQ(finished.load(), threads);
    EXPECT_FALSE(queued_ran.load());
  });
}

}  // namespace
}  // namespace runtime
