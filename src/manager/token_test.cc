/*
 * Pins the token's behaviour from outside: how text is trimmed or refused, when the generation
 * moves, and how a rejected call asks the host and waits. The plain tests read header() and
 * generation() straight after shared() or set(). The waiting tests run coroutines on a test loop
 * and pass 0 as the seen generation, where a fresh token starts, so one accepted set() makes that
 * number stale. The throttle is tested on a manual clock.
 */
#include "manager/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "runtime/testing.h"

namespace manager::token {
namespace {

using namespace std::chrono_literals;

struct TextCase {
  const char* name;
  std::string text;
  std::optional<std::string> stored;  // nullopt: refused
};

TEST(WorkspaceTokenText, FollowsTheTextRule) {
  // The DEL literal is split because a hex escape runs on through following hex digits, and c and
  // d are such digits. The NUL row passes its length, 5, or the string would end after ab.
  const TextCase cases[] = {
      {"leading spaces and trailing line feed are trimmed", "  tok-1\n", "tok-1"},
      {"tab inside is kept", "ab\tcd", "ab\tcd"},
      {"space inside is kept", "ab cd", "ab cd"},
      {"line feed inside is refused", "ab\ncd", std::nullopt},
      {"DEL is refused",
       "ab\x7f"
       "cd",
       std::nullopt},
      {"a NUL byte is refused", std::string("ab\0cd", 5), std::nullopt},
      {"non-ASCII UTF-8 is accepted", "t\xc3\xb6ken", "t\xc3\xb6ken"},
      {"only white space is stored empty", " \t\n ", ""},
      {"empty is stored empty", "", ""},
      {"unicode white space is trimmed", "\xe2\x80\x83tok\xc2\xa0", "tok"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = WorkspaceToken::shared(c.text);
    if (c.stored) {
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ((*token)->header(), *c.stored);
      EXPECT_EQ((*token)->generation(), 0u);
    } else {
      ASSERT_FALSE(token.has_value());
      // The text rule is the outer message; the byte and its offset, such as 0x0A at offset 2 for
      // the inner line feed, sit in the cause below it.
      EXPECT_EQ(token.error().outermost(), kInvalidTokenText);
      EXPECT_EQ(token.error().chain().size(), 2u);  // the parse error is the cause
    }
  }
}

TEST(WorkspaceToken, RefusedSetKeepsTheOldTokenAndGeneration) {
  auto token = *WorkspaceToken::shared("first");
  auto refused = token->set("bad\ntoken");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().outermost(), kInvalidTokenText);
  EXPECT_EQ(token->header(), "first");
  EXPECT_EQ(token->generation(), 0u);
}

TEST(WorkspaceToken, EverySetCountsEvenTheSameToken) {
  auto token = *WorkspaceToken::shared("same");
  ASSERT_TRUE(token->set("same").has_value());
  ASSERT_TRUE(token->set(" other ").has_value());
  // Both calls count, 0 to 1 to 2, though the first stored an equal value: waiters compare
  // generations, not token texts.
  EXPECT_EQ(token->generation(), 2u);
  EXPECT_EQ(token->header(), "other");
}

TEST(WorkspaceToken, OnlyTheFirstCallbackCounts) {
  base::ManualClock clock;
  auto token = *WorkspaceToken::shared("t", clock);
  int first = 0;
  int second = 0;
  token->set_on_rejected([&] { ++first; });
  token->set_on_rejected([&] { ++second; });
  const bool refreshed = runtime::testing::run([&]() { return token->wait_for_refresh(0, 1ms); });
  EXPECT_FALSE(refreshed);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(WorkspaceToken, StaleGenerationReturnsAtOnceWithoutAsking) {
  auto token = *WorkspaceToken::shared("t");
  int asked = 0;
  token->set_on_rejected([&] { ++asked; });
  // This moves the generation to 1, so a wait that saw 0 returns true before the callback is even
  // looked up.
  ASSERT_TRUE(token->set("u").has_value());
  const bool refreshed = runtime::testing::run([&]() { return token->wait_for_refresh(0, 1h); });
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(asked, 0);
}

TEST(WorkspaceToken, WithoutCallbackReturnsFalseAtOnce) {
  auto token = *WorkspaceToken::shared("t");
  // An hour-long timeout: the test would be cut short by its bound if it waited.
  const bool refreshed =
      runtime::testing::run([&]() { return token->wait_for_refresh(0, 1h); }, std::chrono::seconds(5));
  EXPECT_FALSE(refreshed);
}

TEST(WorkspaceToken, CallbackIsThrottledToOncePerFiveSeconds) {
  base::ManualClock clock;
  auto token = *WorkspaceToken::shared("t", clock);
  int asked = 0;
  token->set_on_rejected([&] { ++asked; });
  auto wait = [&]() { return runtime::testing::run([&]() { return token->wait_for_refresh(0, 1ms); }); };

  // Nothing is throttled before the first request, even right at creation.
  EXPECT_FALSE(wait());
  EXPECT_EQ(asked, 1);
  // The first request was recorded as 1 (0 ms elapsed plus one). The count is now 5000, and 5000 -
  // 1 = 4999 is under the limit of 5000; one more millisecond gives 5001 - 1 = 5000, which is due.
  clock.advance(4999ms);
  EXPECT_FALSE(wait());
  EXPECT_EQ(asked, 1);
  clock.advance(1ms);
  EXPECT_FALSE(wait());
  EXPECT_EQ(asked, 2);
}

// The token is taken by value so that the coroutine's own frame keeps it alive while the wait is
// parked.
runtime::Task<bool> waiter(std::shared_ptr<WorkspaceToken> token, base::Nanos timeout) {
  co_return co_await token->wait_for_refresh(0, timeout);
}

TEST(WorkspaceToken, SetWakesEveryWaiterWithTrue) {
  base::ManualClock clock;
  auto token = *WorkspaceToken::shared("t", clock);
  int asked = 0;
  token->set_on_rejected([&] { ++asked; });
  auto [a, b] = runtime::testing::run([&]() -> runtime::Task<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    // Both start from generation 0. One claims the request; the other finds it claimed at the same
    // clock reading and parks without asking.
    auto first = runtime::spawn(ex, waiter(token, std::chrono::seconds(30)));
    auto second = runtime::spawn(ex, waiter(token, std::chrono::seconds(30)));
    // Let both park, then replace the token.
    for (int i = 0; i < 20; ++i) co_await runtime::testing::yield();
    // EXPECT, not ASSERT: ASSERT expands to a plain return, which a coroutine may not contain.
    EXPECT_TRUE(token->set("new").has_value());
    auto ra = co_await first.join();
    auto rb = co_await second.join();
    co_return std::pair<bool, bool>(ra.value.value_or(false), rb.value.value_or(false));
  });
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(asked, 1);  // two waiters within 5 s ask once
}

TEST(WorkspaceToken, RefusedSetWakesNobody) {
  auto token = *WorkspaceToken::shared("t");
  token->set_on_rejected([] {});
  const bool refreshed = runtime::testing::run([&]() -> runtime::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto w = runtime::spawn(ex, waiter(token, std::chrono::milliseconds(50)));
    for (int i = 0; i < 20; ++i) co_await runtime::testing::yield();
    EXPECT_FALSE(token->set("bad\x7f").has_value());
    auto r = co_await w.join();
    // A task that ended without a result counts as true, so it fails the check below instead of
    // passing for a timeout.
    co_return r.value.value_or(true);
  });
  EXPECT_FALSE(refreshed);
  EXPECT_EQ(token->generation(), 0u);
}

TEST(WorkspaceToken, AbortedWaitLeavesNoWaiterBehind) {
  auto token = *WorkspaceToken::shared("t");
  token->set_on_rejected([] {});
  const bool aborted = runtime::testing::run([&]() -> runtime::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto w = runtime::spawn(ex, waiter(token, std::chrono::seconds(30)));
    for (int i = 0; i < 20; ++i) co_await runtime::testing::yield();
    // The yields above let the wait park first, so the abort hits a parked waiter; join() sees it
    // ended before set() sends its wake-up.
    w.abort();
    auto r = co_await w.join();
    // A later set must not touch the aborted waiter.
    EXPECT_TRUE(token->set("new").has_value());
    co_return r.aborted();
  });
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace manager::token
