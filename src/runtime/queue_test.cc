/*
 * Tests order, closing and cancellation of the queue from a test coroutine, with spawned tasks
 * where one end has to block. Moving an end into a helper or a short inner scope makes its
 * destruction the event under test: the last Sender to go closes the queue, and the Receiver going
 * makes sends fail. Helpers that take a raw pointer leave the end with the test, which joins them
 * before destroying it.
 */
#include "runtime/queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/testing.h"
#include "runtime/timer.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Returns only once recv() gives std::nullopt, so every sender must go at some point or this waits
// forever. It owns the receiver, which is destroyed with the coroutine.
Task<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> got;
  while (auto item = co_await rx.recv()) got.push_back(*item);
  co_return got;
}

// Owns its sender, so finishing also lowers the sender count. A false from send() means the
// receiver is gone and ends the loop early.
Task<void> send_all(Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (!co_await tx.send(i)) co_return;
  }
}

Task<std::optional<int>> recv_one(Receiver<int>* rx) { co_return co_await rx->recv(); }

Task<bool> send_one(Sender<int>* tx, int value) { co_return co_await tx->send(value); }

TEST(BoundedQueue, ReceiverGetsEveryItemQueuedBeforeTheLastSenderWentThenNullopt) {
  auto got = testing::run([]() -> Task<std::vector<int>> {
    auto [tx, rx] = make_bounded_queue<int>(8);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await tx.send(i));
    { Sender<int> gone = std::move(tx); }
    // The move left tx without state, so the inner scope took the sender count from 1 to 0 while
    // five items were still queued.
    EXPECT_TRUE(rx.has_ready());
    co_return co_await drain(std::move(rx));
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedQueue, ClosesOnlyWhenTheLastCopyOfTheSenderIsGone) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_bounded_queue<int>(4);
    // The copy raises the count to 2; when send_all() ends it is 1, and the queue stays open.
    std::optional<Sender<int>> copy(tx);
    auto first = spawn(ex, send_all(std::move(tx), 0, 3));
    co_await first.join();
    EXPECT_EQ(rx.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await rx.recv(), i);
    // Empty but not closed: a recv() here would park instead of returning std::nullopt.
    EXPECT_FALSE(rx.has_ready()) << "closed while a copy of the sender lives";
    EXPECT_TRUE(copy->try_send(7) == TrySend::kSent);
    copy.reset();
    EXPECT_EQ(co_await rx.recv(), 7);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(BoundedQueue, SendWaitsWhileFullAndOrderIsKept) {
  auto got = testing::run([]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    // With room for 2 of the 100 items the producer has to park again and again; each recv() pops
    // one item and wakes a waiting sender.
    auto [tx, rx] = make_bounded_queue<int>(2);
    auto producer = spawn(ex, send_all(std::move(tx), 0, 100));
    EXPECT_TRUE(co_await testing::yield_until([&] { return rx.size() == 2; }));
    // One more turn gives the producer the chance to push a third item if it were not waiting.
    co_await testing::yield();
    EXPECT_EQ(rx.size(), 2u) << "send did not wait while the queue was full";
    auto received = co_await drain(std::move(rx));
    co_await producer.join();
    co_return received;
  });
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, AbortedRecvLosesNoItem) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_bounded_queue<int>(4);
    // Aborted while parked.
    auto parked = spawn(ex, recv_one(&rx));
    co_await testing::yield();
    parked.abort();
    EXPECT_TRUE((co_await parked.join()).aborted());
    EXPECT_TRUE(tx.try_send(1) == TrySend::kSent);
    EXPECT_EQ(co_await rx.recv(), 1);

    // Aborted in the same turn as the item arrives: the item is either
    // returned to the aborted task or still queued, never gone.
    auto racing = spawn(ex, recv_one(&rx));
    co_await testing::yield();
    EXPECT_TRUE(tx.try_send(2) == TrySend::kSent);
    // No co_await lies between the send and the abort. recv() pops only after it resumes, so an
    // abort that lands first leaves 2 in the queue; otherwise the task returns it.
    racing.abort();
    auto result = co_await racing.join();
    if (result.ok()) {
      EXPECT_EQ(result.value, std::optional<int>(2));
      EXPECT_EQ(rx.size(), 0u);
    } else {
      EXPECT_EQ(co_await rx.recv(), 2);
    }
  });
}

TEST(BoundedQueue, AbortedSendQueuesNothingAndWaitersSeeTheReceiverGo) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_bounded_queue<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    // The single slot holds 1, so this send has to park with its item still in the coroutine.
    auto blocked = spawn(ex, send_one(&tx, 2));
    co_await testing::yield();
    blocked.abort();
    EXPECT_TRUE((co_await blocked.join()).aborted());
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_FALSE(rx.has_ready()) << "an aborted send queued its item";

    EXPECT_TRUE(co_await tx.send(3));
    auto waiting = spawn(ex, send_one(&tx, 4));
    co_await testing::yield();
    { Receiver<int> gone = std::move(rx); }
    // Dropping the receiver wakes the parked sender, which loops, sees receiver_alive false and
    // returns false: a normal result, not an abort.
    auto r = co_await waiting.join();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, false);
    EXPECT_FALSE(co_await tx.send(5));
    int six = 6;
    EXPECT_TRUE(tx.try_send(std::move(six)) == TrySend::kClosed);
  });
}

TEST(BoundedQueue, TrySendLeavesTheItemWithTheCallerUnlessSent) {
  testing::run([]() -> Task<void> {
    auto [tx, rx] = make_bounded_queue<std::unique_ptr<std::string>>(1);
    auto a = std::make_unique<std::string>("a");
    auto b = std::make_unique<std::string>("b");
    EXPECT_TRUE(tx.try_send(std::move(a)) == TrySend::kSent);
    // The slot is taken by a. try_send() takes a reference and moves from it only in push(), so
    // std::move(b) alone does not empty b.
    EXPECT_TRUE(tx.try_send(std::move(b)) == TrySend::kFull);
    EXPECT_TRUE(b != nullptr && *b == "b");
    auto got = co_await rx.recv();
    EXPECT_TRUE(got.has_value() && **got == "a");
    EXPECT_FALSE(rx.has_ready());
  });
}

TEST(BoundedQueue, AbortLandsOnARecvThatWaitsForever) {
  testing::run([]() -> Task<void> {
    auto [tx, rx] = make_bounded_queue<int>(1);
    // tx is alive and nothing is queued, so only the timeout can end this recv().
    auto got = co_await with_timeout(10ms, rx.recv());
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(tx.try_send(9) == TrySend::kSent);
    EXPECT_EQ(co_await rx.recv(), 9);
  });
}

}  // namespace
}  // namespace runtime
