/*
 * Exercises Notify with tasks that wait and then append an id to a shared vector, which shows who
 * woke and in what order. Tests that need a parked waiter yield until waiters() counts it, because
 * an earlier notify_one() would store a permit and an earlier notify_waiters() would be lost.
 */
#include "runtime/notify.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/testing.h"
#include "runtime/timer.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

Task<void> wait_and_record(Notify* n, std::vector<int>* woken, int id) {
  co_await n->wait();
  woken->push_back(id);
}

TEST(Notify, PermitStoredBeforeWaitIsTakenAtOnceAndOnlyOnce) {
  testing::run([]() -> Task<void> {
    Notify n;
    n.notify_one();
    n.notify_one();
    n.notify_one();  // still one permit
    EXPECT_TRUE(co_await with_timeout(10s, n.wait()));
    EXPECT_FALSE(n.has_permit());
    // The three notifications set the same flag and the first wait cleared it, so this wait can
    // only run out its 20ms.
    EXPECT_FALSE(co_await with_timeout(20ms, n.wait()));
  });
}

TEST(Notify, NotifyOneWakesTheOldestWaiter) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    std::vector<int> woken;
    auto first = spawn(ex, wait_and_record(&n, &woken, 1));
    auto second = spawn(ex, wait_and_record(&n, &woken, 2));
    EXPECT_TRUE(co_await testing::yield_until([&] { return n.waiters() == 2; }));
    n.notify_one();
    co_await first.join();
    EXPECT_EQ(woken, std::vector<int>{1});
    // Two waited and one was woken, so exactly one is left for the second notification.
    EXPECT_EQ(n.waiters(), 1u);
    n.notify_one();
    co_await second.join();
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
    // Both notifications found a waiter, so neither stored a permit.
    EXPECT_FALSE(n.has_permit());
  });
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNoPermit) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    std::vector<int> woken;
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(spawn(ex, wait_and_record(&n, &woken, i)));
    EXPECT_TRUE(co_await testing::yield_until([&] { return n.waiters() == 3; }));
    n.notify_waiters();
    for (auto& h : handles) EXPECT_TRUE((co_await h.join()).ok());
    EXPECT_EQ(woken.size(), 3u);
    EXPECT_FALSE(n.has_permit());
    n.notify_waiters();  // nobody waits: nothing is stored
    EXPECT_FALSE(n.has_permit());
  });
}

TEST(Notify, AbortedWaiterLeavesNoTraceAndTakesNoPermit) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    std::vector<int> woken;
    auto doomed = spawn(ex, wait_and_record(&n, &woken, 1));
    EXPECT_TRUE(co_await testing::yield_until([&] { return n.waiters() == 1; }));
    doomed.abort();
    EXPECT_TRUE((co_await doomed.join()).aborted());
    // An entry left in the list could take the next notify_one(), and no permit would be stored.
    EXPECT_EQ(n.waiters(), 0u);
    n.notify_one();
    EXPECT_TRUE(n.has_permit()) << "the permit went to an aborted waiter";
    EXPECT_TRUE(co_await with_timeout(10s, n.wait()));
    EXPECT_TRUE(woken.empty());
  });
}

}  // namespace
}  // namespace runtime
