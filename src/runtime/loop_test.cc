#include "runtime/loop.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/notify.h"
#include "runtime/timer.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

Task<void> park_forever(Notify* never) { co_await never->wait(); }

TEST(EventLoop, BlockOnRunsOnTheLoopThreadAndReturnsTheValue) {
  EventLoop loop;
  const auto main_thread = std::this_thread::get_id();
  auto [value, on_loop] = loop.block_on([&]() -> Task<std::pair<int, bool>> {
    co_await sleep_for(1ms);
    co_return std::pair{11, std::this_thread::get_id() != main_thread && loop.in_loop_thread()};
  });
  EXPECT_EQ(value, 11);
  EXPECT_TRUE(on_loop);

  EXPECT_THROW(loop.block_on([]() -> Task<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("command failed");
  }),
               std::runtime_error);

  // A second block_on on the loop thread would deadlock; it refuses instead.
  bool refused = loop.block_on([&]() -> Task<bool> {
    try {
      loop.block_on([]() -> Task<void> { co_return; });
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(loop.stop());
}

TEST(EventLoop, AbortFromAnotherThreadLands) {
  EventLoop loop;
  Notify never;  // outlives the loop's tasks; touched on the loop only
  AbortHandle handle = loop.block_on([&]() -> Task<AbortHandle> {
    co_return spawn(co_await asio::this_coro::executor, park_forever(&never)).abort_handle();
  });
  handle.abort();  // from the main thread
  bool finished = loop.block_on([&]() -> Task<bool> {
    for (int i = 0; i < 10'000 && !handle.is_finished(); ++i) co_await asio::post(asio::use_awaitable);
    co_return handle.is_finished();
  });
  EXPECT_TRUE(finished);
  EXPECT_TRUE(loop.stop());
}

TEST(EventLoop, StopAbortsWhatStillRunsIncludingAWaitingBlockOn) {
  Notify never;
  std::promise<std::string> outcome;
  std::promise<void> parking;
  auto loop = std::make_unique<EventLoop>();
  loop->block_on([&]() -> Task<void> {
    spawn(co_await asio::this_coro::executor, park_forever(&never));
    co_return;
  });
  std::thread commander([&] {
    try {
      loop->block_on([&]() -> Task<void> {
        // Nothing runs on the loop between this and the wait below, and the
        // abort that stop() posts queues behind it.
        parking.set_value();
        co_await never.wait();
      });
      outcome.set_value("returned");
    } catch (const asio::system_error& e) {
      outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
  });
  parking.get_future().wait();
  EXPECT_TRUE(loop->stop());
  commander.join();
  EXPECT_EQ(outcome.get_future().get(), "aborted");
  EXPECT_THROW(loop->block_on([]() -> Task<void> { co_return; }), asio::system_error);
  loop.reset();
  EXPECT_EQ(never.waiters(), 0u);
}

}  // namespace
}  // namespace runtime
