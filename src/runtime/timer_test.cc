#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>

#include "runtime/notify.h"
#include "runtime/testing.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Sets *ended when its frame goes, however it ends.
struct EndFlag {
  bool* ended;
  ~EndFlag() { *ended = true; }
};

Task<int> park(Notify* n, bool* ended, int value) {
  EndFlag flag{ended};
  co_await n->wait();
  co_return value;
}

Task<int> value_after(std::chrono::milliseconds d, int value) {
  co_await sleep_for(d);
  co_return value;
}

Task<int> fail_now() {
  co_await testing::yield();
  throw std::runtime_error("inner failed");
}

Task<void> sleep_long() { co_await sleep_for(std::chrono::hours::max()); }

Task<std::optional<int>> timeout_around_park(Notify* n, bool* ended) {
  co_return co_await with_timeout(std::chrono::hours(1), park(n, ended, 1));
}

TEST(Timer, HugeSleepSaturatesAndAbortLandsOnIt) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto forever = spawn(ex, sleep_long());
    co_await sleep_for(5ms);
    EXPECT_FALSE(forever.is_finished()) << "a huge duration overflowed into the past";
    forever.abort();
    EXPECT_TRUE((co_await forever.join()).aborted());
  });
}

TEST(Timer, WithTimeoutGivesTheValueOrNulloptAndCancelsTheInnerTask) {
  testing::run([]() -> Task<void> {
    EXPECT_EQ(co_await with_timeout(10s, value_after(0ms, 7)), std::optional<int>(7));

    Notify never;
    bool ended = false;
    auto timed_out = co_await with_timeout(5ms, park(&never, &ended, 1));
    EXPECT_FALSE(timed_out.has_value());
    EXPECT_TRUE(ended) << "the inner task was still alive after the timeout";
    EXPECT_EQ(never.waiters(), 0u);

    Notify once;
    once.notify_one();
    EXPECT_TRUE(co_await with_timeout(10s, once.wait()));
  });
}

TEST(Timer, WithTimeoutRethrowsTheInnerFailureWithoutWaitingForTheTimer) {
  testing::run(
      []() -> Task<void> {
        std::string message;
        try {
          co_await with_timeout(std::chrono::hours(1), fail_now());
        } catch (const std::runtime_error& e) {
          message = e.what();
        }
        EXPECT_EQ(message, "inner failed");
      },
      10s);
}

TEST(Timer, AbortingTheCallerOfWithTimeoutCancelsTheInnerTask) {
  testing::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify never;
    bool ended = false;
    auto outer = spawn(ex, timeout_around_park(&never, &ended));
    EXPECT_TRUE(co_await testing::yield_until([&] { return never.waiters() == 1; }));
    outer.abort();
    EXPECT_TRUE((co_await outer.join()).aborted());
    EXPECT_TRUE(ended);
  });
}

TEST(Timer, FirstOfReturnsTheWinnerAndCancelsTheLoser) {
  testing::run([]() -> Task<void> {
    Notify never;
    bool ended = false;
    auto won = co_await first_of(park(&never, &ended, 1), value_after(1ms, 2));
    EXPECT_EQ(won.index(), 1u);
    EXPECT_EQ(std::get<1>(won), 2);
    EXPECT_TRUE(ended);

    auto with_void = co_await first_of(sleep_for(1ms), park(&never, &ended, 3));
    EXPECT_EQ(with_void.index(), 0u);

    std::string message;
    try {
      co_await first_of(fail_now(), park(&never, &ended, 4));
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "inner failed");
    EXPECT_EQ(never.waiters(), 0u);
  });
}

TEST(Timer, AllOfWaitsForEveryoneOrCancelsTheRestOnAFailure) {
  testing::run([]() -> Task<void> {
    auto [a, b, c] = co_await all_of(value_after(2ms, 1), value_after(0ms, 2), sleep_for(1ms));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, std::monostate{});

    Notify never;
    bool ended = false;
    std::string message;
    try {
      co_await all_of(park(&never, &ended, 1), fail_now());
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "inner failed");
    EXPECT_TRUE(ended);
  });
}

Task<base::Result<int>> ok_after(std::chrono::milliseconds d, int value) {
  co_await sleep_for(d);
  co_return value;
}

Task<base::Result<int>> parked_result(Notify* n, bool* ended) {
  EndFlag flag{ended};
  co_await n->wait();
  co_return 0;
}

Task<base::Result<std::string>> fails_after(std::chrono::milliseconds d, std::string why) {
  co_await sleep_for(d);
  co_return base::fail(std::move(why));
}

TEST(Timer, AllOkGivesEveryValueOrTheFirstFailureAndCancelsTheRest) {
  testing::run([]() -> Task<void> {
    auto both = co_await all_ok(ok_after(2ms, 1), ok_after(0ms, 2));
    EXPECT_EQ(both.value_or(std::make_tuple(0, 0)), std::make_tuple(1, 2));

    Notify never;
    bool ended = false;
    auto failed = co_await all_ok(parked_result(&never, &ended), fails_after(1ms, "second"), fails_after(5ms, "third"));
    EXPECT_EQ(failed ? "<no failure>" : failed.error().to_string(), "second");
    EXPECT_TRUE(ended) << "the parked call was not cancelled";
    EXPECT_EQ(never.waiters(), 0u);
  });
}

}  // namespace
}  // namespace runtime
