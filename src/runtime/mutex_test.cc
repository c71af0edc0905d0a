/*
 * Checks that AsyncMutex and AsyncRwLock grant in arrival order, and that aborting a task, queued
 * or holding, passes the lock on. Each test is a coroutine that spawns small helper tasks; a
 * helper takes the lock, appends its id to a shared log and suspends while holding, so the log
 * shows the order of grants. Lock, log and Notify objects are locals of the test coroutine and
 * reach the helpers by raw pointer, so every helper is joined before the test returns.
 */
#include "runtime/mutex.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/notify.h"
#include "runtime/testing.h"
#include "runtime/timer.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

Task<void> lock_and_record(AsyncMutex* m, std::vector<int>* order, int id) {
  auto guard = co_await m->lock();
  order->push_back(id);
  co_await testing::yield();  // hold it across a suspension
}

// The guard is a local of the coroutine, so it goes both when `release` is notified and when an
// abort unwinds the wait.
Task<void> hold_until(AsyncMutex* m, Notify* release) {
  auto guard = co_await m->lock();
  co_await release->wait();
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex m;
    std::vector<int> order;
    auto guard = co_await m.lock();
    std::vector<JoinHandle<void>> handles;
    for (int i = 1; i <= 4; ++i) handles.push_back(spawn(ex, lock_and_record(&m, &order, i)));
    // Gives the four tasks turns to reach lock() while the test still holds the guard; an empty
    // log means little if none of them has started.
    co_await testing::yield();
    co_await testing::yield();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(m.try_lock().has_value());
    guard.release();
    for (auto& h : handles) co_await h.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(m.is_locked());
  });
}

TEST(AsyncMutex, AbortedWaitersLeaveTheLockUsable) {
  // Abort the only waiter, and a waiter between two others.
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex m;
    std::vector<int> order;
    auto guard = co_await m.lock();
    auto a = spawn(ex, lock_and_record(&m, &order, 1));
    auto b = spawn(ex, lock_and_record(&m, &order, 2));
    auto c = spawn(ex, lock_and_record(&m, &order, 3));
    co_await testing::yield();
    // The queue is 1, 2, 3 and the abort takes 2 out of the middle, so 3 has to be reached across
    // the gap.
    b.abort();
    // Joined before the release, so that b has finished by the time the lock is passed on.
    EXPECT_TRUE((co_await b.join()).aborted());
    guard.release();
    co_await a.join();
    co_await c.join();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));

    // Second case: the aborted task is the only one queued, so the release has nobody to hand the
    // lock to.
    auto held = co_await m.lock();
    auto lone = spawn(ex, lock_and_record(&m, &order, 4));
    co_await testing::yield();
    lone.abort();
    EXPECT_TRUE((co_await lone.join()).aborted());
    held.release();
    // There is no co_await since the release, so the mutex has to be free at once, not a loop turn
    // later.
    EXPECT_FALSE(m.is_locked()) << "an aborted waiter left the mutex held";
    // The timeout turns a lock that is never granted into a failed expectation instead of a hang.
    auto again = co_await with_timeout(10s, m.lock());
    EXPECT_TRUE(again.has_value());
  });
}

TEST(AsyncMutex, AbortedHolderReleasesOnUnwind) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex m;
    // Nothing notifies this, so the abort is the only way out of hold_until().
    Notify never;
    auto holder = spawn(ex, hold_until(&m, &never));
    // Aborting before the task holds the mutex would not test the release on unwind.
    EXPECT_TRUE(co_await testing::yield_until([&] { return m.is_locked(); }));
    holder.abort();
    EXPECT_TRUE((co_await holder.join()).aborted());
    EXPECT_FALSE(m.is_locked());
  });
}

Task<void> read_and_hold(AsyncRwLock* l, Notify* release, std::vector<char>* log, char id) {
  auto guard = co_await l->read();
  log->push_back(id);
  co_await release->wait();
}

Task<void> write_and_hold(AsyncRwLock* l, Notify* release, std::vector<char>* log, char id) {
  auto guard = co_await l->write();
  log->push_back(id);
  co_await release->wait();
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterIsNotStarvedByNewReaders) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRwLock l;
    std::vector<char> log;
    // One Notify per task lets the test choose which holder leaves, and when.
    Notify r1_done, r2_done, w_done, r3_done;
    auto r1 = spawn(ex, read_and_hold(&l, &r1_done, &log, 'a'));
    auto r2 = spawn(ex, read_and_hold(&l, &r2_done, &log, 'b'));
    EXPECT_TRUE(co_await testing::yield_until([&] { return l.readers() == 2; }));
    auto w = spawn(ex, write_and_hold(&l, &w_done, &log, 'W'));
    // The writer must be queued before r3 is spawned, since the test depends on their order of
    // arrival.
    co_await testing::yield();
    // A reader arriving after the writer queues behind it, even though only
    // readers hold the lock now.
    auto r3 = spawn(ex, read_and_hold(&l, &r3_done, &log, 'c'));
    co_await testing::yield();
    co_await testing::yield();
    EXPECT_EQ(log, (std::vector<char>{'a', 'b'}));
    r1_done.notify_one();
    co_await r1.join();
    // r2 still reads at this point, so one reader leaving must not let the writer in.
    EXPECT_FALSE(l.writer_holds());
    r2_done.notify_one();
    co_await r2.join();
    EXPECT_TRUE(co_await testing::yield_until([&] { return log.size() == 3; }));
    EXPECT_EQ(log.back(), 'W');
    EXPECT_TRUE(l.writer_holds());
    // With the writer in, 'c' must still be outside: the log holds a, b, W and no reader is
    // counted.
    EXPECT_EQ(l.readers(), 0u);
    w_done.notify_one();
    co_await w.join();
    EXPECT_TRUE(co_await testing::yield_until([&] { return log.size() == 4; }));
    EXPECT_EQ(log.back(), 'c');
    r3_done.notify_one();
    co_await r3.join();
    EXPECT_EQ(l.readers(), 0u);
    EXPECT_FALSE(l.writer_holds());
  });
}

TEST(AsyncRwLock, AbortedWriterAtTheFrontLetsQueuedReadersIn) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRwLock l;
    std::vector<char> log;
    Notify release;
    auto r1 = spawn(ex, read_and_hold(&l, &release, &log, 'a'));
    EXPECT_TRUE(co_await testing::yield_until([&] { return l.readers() == 1; }));
    auto w = spawn(ex, write_and_hold(&l, &release, &log, 'W'));
    co_await testing::yield();
    auto r2 = spawn(ex, read_and_hold(&l, &release, &log, 'b'));
    co_await testing::yield();
    // r2 is queued behind the writer: still one reader, though only a reader holds the lock.
    EXPECT_EQ(l.readers(), 1u);
    w.abort();
    EXPECT_TRUE((co_await w.join()).aborted());
    EXPECT_TRUE(co_await testing::yield_until([&] { return l.readers() == 2; }))
        << "readers stayed queued behind an aborted writer";
    // notify_waiters() stores no permit, so both readers must be waiting already; one that came
    // later would wait forever and its join() would hang.
    EXPECT_TRUE(co_await testing::yield_until([&] { return release.waiters() == 2; }));
    release.notify_waiters();
    co_await r1.join();
    co_await r2.join();
    EXPECT_EQ(l.readers(), 0u);
    // A write lock needs everybody else gone, so getting one shows that neither the readers nor
    // the aborted writer left anything behind.
    auto wg = co_await with_timeout(10s, l.write());
    EXPECT_TRUE(wg.has_value());
  });
}

TEST(AsyncRwLock, AbortedReaderBehindAWriterLeavesNothingStuck) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRwLock l;
    std::vector<char> log;
    Notify release;
    // The test holds the write lock itself, so the reader and then the writer have to queue.
    auto holder = co_await l.write();
    auto r = spawn(ex, read_and_hold(&l, &release, &log, 'a'));
    auto w = spawn(ex, write_and_hold(&l, &release, &log, 'W'));
    co_await testing::yield();
    r.abort();
    EXPECT_TRUE((co_await r.join()).aborted());
    holder.release();
    EXPECT_TRUE(co_await testing::yield_until([&] { return !log.empty(); }));
    // No 'a' in the log: the aborted reader never got the lock, and the writer behind it did.
    EXPECT_EQ(log, std::vector<char>{'W'});
    EXPECT_TRUE(l.writer_holds());
    release.notify_waiters();
    co_await w.join();
    EXPECT_FALSE(l.writer_holds());
    EXPECT_EQ(l.readers(), 0u);
  });
}

}  // namespace
}  // namespace runtime
