// Test support for every module: runs one coroutine to completion on a fresh
// io_context in the calling (test) thread, then aborts and drains whatever it
// left running (tasks started with runtime::spawn), so no loop thread is
// needed.
//
// `int n = runtime::testing::run([&]() -> runtime::Task<int> { ... });`
// The coroutine's exception is rethrown. A coroutine that does not finish
// within `bound` (a hang in the code under test) is aborted and reported as
// std::runtime_error rather than hanging the suite.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/duration.h"
#include "runtime/loop.h"
#include "runtime/task.h"

namespace runtime::testing {

inline constexpr base::Nanos kDefaultBound = std::chrono::seconds(60);
inline constexpr base::Nanos kDrainBound = std::chrono::seconds(10);

namespace detail {

template <class R>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
};

template <class R, class F>
Task<void> capture(F factory, Outcome<R>* out) {
  try {
    Task<R> task = factory();
    if constexpr (std::is_void_v<R>) {
      co_await std::move(task);
      out->value.emplace(true);
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

}  // namespace detail

// Gives the other tasks on the loop one turn.
inline Task<void> yield() { co_await asio::post(asio::use_awaitable); }

// Yields until `ready()` holds; false if it still does not after `max_turns`
// turns of the loop. For "let the spawned tasks park first" without sleeping.
inline Task<bool> yield_until(std::function<bool()> ready, std::size_t max_turns = 10'000) {
  for (std::size_t i = 0; i < max_turns; ++i) {
    if (ready()) co_return true;
    co_await asio::post(asio::use_awaitable);
  }
  co_return ready();
}

template <class F>
auto run(F factory, base::Nanos bound = kDefaultBound) -> typename std::invoke_result_t<F&>::value_type {
  using R = typename std::invoke_result_t<F&>::value_type;
  auto ctx = std::make_unique<asio::io_context>(1);
  detail::Outcome<R> out;
  auto test_task = spawn(ctx->get_executor(), detail::capture<R, F>(std::move(factory), &out));
  const auto deadline = base::saturating_deadline(std::chrono::steady_clock::now(), bound);
  while (!out.done && ctx->run_one_until(deadline) != 0) {
  }
  const bool finished = out.done;
  // End the tasks the test left behind; blocking-pool jobs report back first.
  ctx->restart();
  runtime::detail::registry_of(ctx->get_executor()).abort_all();
  ctx->run_for(kDrainBound);
  if (!ctx->stopped()) {
    ctx->stop();
    runtime::detail::keep_forever(std::move(ctx));
    throw std::runtime_error("tasks were still running after the test coroutine ended");
  }
  if (!finished) throw std::runtime_error("the test coroutine did not finish in time");
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) return std::move(*out.value);
}

}  // namespace runtime::testing
