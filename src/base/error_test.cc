#include "base/error.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace base {
namespace {

TEST(Error, ChainJoinsOutermostFirstAndKeepsStatus) {
  Error err = Error::from_status(14, "connection refused");
  err.context("calling GetSession").context("loading session");
  EXPECT_EQ(err.to_string(), "loading session: calling GetSession: connection refused");
  EXPECT_EQ(err.outermost(), "loading session");
  EXPECT_EQ(err.display(), "loading session");
  EXPECT_TRUE(has_status(err, 14));
  EXPECT_FALSE(has_status(err, 16));
  EXPECT_FALSE(has_status(Error("plain"), 14));
}

TEST(Error, ContextOnResultTouchesOnlyFailures) {
  Result<int> ok = 7;
  EXPECT_EQ(*context(ok, "outer"), 7);
  Result<int> bad = fail("inner");
  EXPECT_EQ(context(bad, "outer").error().to_string(), "outer: inner");
}

// The smallest coroutine that returns a Result: runs eagerly to its end, so
// the CO_ macros can be tested here without the runtime above base.
template <class T>
struct Eager {
  struct promise_type {
    std::optional<T> value;
    Eager get_return_object() { return Eager{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Eager(std::coroutine_handle<promise_type> h) : handle(h) {}
  Eager(const Eager&) = delete;
  ~Eager() { handle.destroy(); }
  T get() { return std::move(*handle.promise().value); }
  std::coroutine_handle<promise_type> handle;
};

// An awaitable that is ready at once, so `co_await` sits inside the macros'
// expressions as it does in the tree.
template <class T>
struct Ready {
  T value;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  T await_resume() { return std::move(value); }
};

template <class T>
Ready<T> ready(T value) {
  Ready<T> awaitable;
  awaitable.value = std::move(value);
  return awaitable;
}

Result<int> number(bool ok) {
  if (!ok) return fail(Error::from_status(5, "no such number"));
  return 7;
}
Result<void> check(bool ok) {
  if (!ok) return fail("check failed");
  return {};
}
Result<std::unique_ptr<int>> boxed(bool ok) {
  if (!ok) return fail("no box");
  return std::make_unique<int>(9);
}

// The enclosing value type differs from the checked one on purpose: the
// error crosses Result types unchanged.
Result<std::string> plain(bool number_ok, bool check_ok, bool box_ok, int* context_built) {
  TRY_ASSIGN(int n, number(number_ok));
  auto describe = [&] {
    ++*context_built;
    return std::string("checking ") + std::to_string(n);
  };
  TRY(check(check_ok), describe());
  std::unique_ptr<int> box;
  TRY_ASSIGN(box, boxed(box_ok), "opening the box");
  return std::to_string(n) + "/" + std::to_string(*box);
}

Eager<Result<std::string>> awaited(bool number_ok, bool check_ok, bool box_ok, int* context_built) {
  CO_TRY_ASSIGN(int n, co_await ready(number(number_ok)));
  auto describe = [&] {
    ++*context_built;
    return std::string("checking ") + std::to_string(n);
  };
  CO_TRY(co_await ready(check(check_ok)), describe());
  std::unique_ptr<int> box;
  CO_TRY_ASSIGN(box, co_await ready(boxed(box_ok)), "opening the box");
  co_return std::to_string(n) + "/" + std::to_string(*box);
}

TEST(Try, ReturnsTheFirstErrorWithItsContextAndOtherwiseTheValues) {
  struct Case {
    bool number_ok, check_ok, box_ok;
    const char* want;  // the value, or the error chain
    bool want_ok;
    int want_context_built;
  };
  const Case cases[] = {
      {true, true, true, "7/9", true, 0},
      {false, true, true, "no such number", false, 0},
      {true, false, true, "checking 7: check failed", false, 1},
      {true, true, false, "opening the box: no box", false, 0},
  };
  for (const auto& c : cases) {
    for (bool coroutine : {false, true}) {
      SCOPED_TRACE(std::string(c.want) + (coroutine ? " (coroutine)" : " (plain)"));
      int context_built = 0;
      Result<std::string> got = coroutine ? awaited(c.number_ok, c.check_ok, c.box_ok, &context_built).get()
                                          : plain(c.number_ok, c.check_ok, c.box_ok, &context_built);
      ASSERT_EQ(got.has_value(), c.want_ok);
      EXPECT_EQ(got ? *got : got.error().to_string(), c.want);
      EXPECT_EQ(context_built, c.want_context_built);
      if (!c.number_ok) {
        EXPECT_TRUE(has_status(got.error(), 5));
      }
    }
  }
}

// Errors of other types than Error (a tool's error, an errno code) pass
// through the macros unchanged, into an enclosing result of the same error
// type and another value type.
std::expected<int, std::error_code> opened(bool ok) {
  if (!ok) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return 3;
}
std::expected<void, std::error_code> closed(bool ok) {
  if (!ok) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return {};
}

std::expected<std::string, std::error_code> plain_code(bool open_ok, bool close_ok) {
  TRY_ASSIGN(int fd, opened(open_ok));
  TRY(closed(close_ok));
  return std::to_string(fd);
}

Eager<std::expected<std::string, std::error_code>> awaited_code(bool open_ok, bool close_ok) {
  CO_TRY_ASSIGN(int fd, co_await ready(opened(open_ok)));
  CO_TRY(co_await ready(closed(close_ok)));
  co_return std::to_string(fd);
}

TEST(Try, PassesOtherErrorTypesThroughUnchanged) {
  struct Case {
    bool open_ok, close_ok;
    std::errc want_error;  // errc{} for success
  };
  const Case cases[] = {
      {true, true, std::errc{}},
      {false, true, std::errc::no_such_file_or_directory},
      {true, false, std::errc::bad_file_descriptor},
  };
  for (const auto& c : cases) {
    for (bool coroutine : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.want_error)) + (coroutine ? " (coroutine)" : " (plain)"));
      auto got = coroutine ? awaited_code(c.open_ok, c.close_ok).get() : plain_code(c.open_ok, c.close_ok);
      if (c.want_error == std::errc{}) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "3");
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), std::make_error_code(c.want_error));
      }
    }
  }
}

}  // namespace
}  // namespace base
