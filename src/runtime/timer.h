// Timers and joins for tasks on the loop: sleep_for, with_timeout, and the
// "first of" / "all of" / "all ok" joins of several tasks.
//
// Called from a coroutine on the loop. Durations saturate: a huge setting
// means "practically forever", never an overflow. Joined tasks run as children
// on the caller's executor; the join returns only after every child has ended,
// and aborting the caller aborts the children.
// Gotcha: in first_of, a loser may already have finished when it is cancelled;
// its value is dropped. Race only tasks whose result may be lost (a timer, a
// notification), or use with_timeout, which keeps a value that arrived.
#pragma once

#include <asio/experimental/cancellation_condition.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/duration.h"
#include "base/error.h"
#include "runtime/task.h"

namespace runtime {

namespace detail {

Task<void> sleep_nanos(base::Nanos d);

// What a task yields inside a join: void becomes std::monostate.
template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// co_spawn needs a default-constructible result; optional gives one.
template <class T>
Task<std::optional<Slot<T>>> wrap_optional(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::optional<std::monostate>(std::in_place);
  } else {
    co_return std::optional<T>(co_await std::move(task));
  }
}

template <class... Ts, class Flat, std::size_t... I>
auto regroup(Flat&& flat, std::index_sequence<I...>) {
  return std::tuple<std::array<std::size_t, sizeof...(Ts)>, std::pair<std::exception_ptr, std::optional<Slot<Ts>>>...>(
      std::get<0>(flat), std::pair<std::exception_ptr, std::optional<Slot<Ts>>>(
                             std::get<1 + 2 * I>(flat), std::move(std::get<2 + 2 * I>(flat)))...);
}

// Launches the tasks as children and waits according to `condition`. The
// result is (order, exception_0, value_0, exception_1, value_1, ...).
template <class Condition, class... Ts>
auto join_children(Condition condition, Task<Ts>... tasks) -> Task<
    std::tuple<std::array<std::size_t, sizeof...(Ts)>, std::pair<std::exception_ptr, std::optional<Slot<Ts>>>...>> {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, wrap_optional<Ts>(std::move(tasks)), asio::experimental::deferred)...);
  auto flat = co_await group.async_wait(condition, asio::use_awaitable);
  co_return regroup<Ts...>(std::move(flat), std::index_sequence_for<Ts...>{});
}

// Runs `task` against a timer of `d` as two operations of one group. The
// timer is a plain wait, not a task: its cancellation, the usual end of a
// timeout, throws nothing. The result is (order, the task's exception, its
// value, the timer's error).
template <class T>
auto join_with_timer(base::Nanos d, Task<T> task)
    -> Task<std::tuple<std::array<std::size_t, 2>, std::exception_ptr, std::optional<Slot<T>>, std::error_code>> {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(base::saturating_deadline(std::chrono::steady_clock::now(), std::max(d, base::Nanos::zero())));
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, wrap_optional<T>(std::move(task)), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  co_return co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// After a join_with_timer whose timer ended first: a timer that did not
// expire was cancelled, which means the caller is being aborted.
inline void rethrow_unless_expired(const std::error_code& timer, const std::exception_ptr& task_error) {
  if (!timer) return;
  if (task_error) std::rethrow_exception(task_error);
  throw std::system_error(asio::error::operation_aborted);
}

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<base::Result<T>> = true;

// Cancels the other children once one throws or yields a failed Result.
struct CancelOnFailure {
  template <class T>
  asio::cancellation_type_t operator()(const std::exception_ptr& error, const std::optional<T>& value) const {
    if (error) return asio::cancellation_type::all;
    if constexpr (is_result<T>) {
      if (value && !*value) return asio::cancellation_type::all;
    }
    return asio::cancellation_type::none;
  }
};

template <class Variant, std::size_t I, class Results>
bool take_if_winner(std::size_t winner, Results& results, std::optional<Variant>& out) {
  if (winner != I) return false;
  auto& [error, value] = std::get<1 + I>(results);
  if (error) std::rethrow_exception(error);
  out.emplace(std::in_place_index<I>, std::move(*value));
  return true;
}

template <class Variant, class Results, std::size_t... I>
Variant pick_winner(Results& results, std::index_sequence<I...>) {
  std::optional<Variant> out;
  const std::size_t winner = std::get<0>(results)[0];
  (take_if_winner<Variant, I>(winner, results, out) || ...);
  return std::move(*out);
}

}  // namespace detail

// Sleeps on the caller's executor. Cancellable.
template <class Rep, class Period>
Task<void> sleep_for(std::chrono::duration<Rep, Period> d) {
  return detail::sleep_nanos(base::to_nanos_saturating(d));
}

// The task's value, or std::nullopt when `d` passes first; the task is then
// cancelled and has ended when this returns. An exception from the task is
// rethrown. A value that arrives while the timeout cancels the task is kept.
template <class T, class Rep, class Period>
Task<std::optional<T>> with_timeout(std::chrono::duration<Rep, Period> d, Task<T> task) requires(!std::is_void_v<T>) {
  auto results = co_await detail::join_with_timer(base::to_nanos_saturating(d), std::move(task));
  auto& [order, task_error, task_value, timer_error] = results;
  if (!task_error && task_value) co_return std::move(*task_value);
  if (order[0] == 0) std::rethrow_exception(task_error);
  detail::rethrow_unless_expired(timer_error, task_error);
  co_return std::nullopt;
}

// For a task without a value: true when it finished in time.
template <class Rep, class Period>
Task<bool> with_timeout(std::chrono::duration<Rep, Period> d, Task<void> task) {
  auto results = co_await detail::join_with_timer(base::to_nanos_saturating(d), std::move(task));
  auto& [order, task_error, task_value, timer_error] = results;
  if (!task_error && task_value) co_return true;
  if (order[0] == 0) std::rethrow_exception(task_error);
  detail::rethrow_unless_expired(timer_error, task_error);
  co_return false;
}

// The first task to end wins: its value at its index in the variant (void
// tasks give std::monostate), or its exception rethrown. The others are
// cancelled and awaited.
template <class... Ts>
Task<std::variant<detail::Slot<Ts>...>> first_of(Task<Ts>... tasks) {
  auto results = co_await detail::join_children(asio::experimental::wait_for_one(), std::move(tasks)...);
  co_return detail::pick_winner<std::variant<detail::Slot<Ts>...>>(results, std::index_sequence_for<Ts...>{});
}

// Every task's value in order. When one fails, the others are cancelled and
// the first failure is rethrown.
template <class... Ts>
Task<std::tuple<detail::Slot<Ts>...>> all_of(Task<Ts>... tasks) {
  auto results = co_await detail::join_children(asio::experimental::wait_for_one_error(), std::move(tasks)...);
  const auto& order = std::get<0>(results);
  std::exception_ptr first_error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    for (std::size_t done : order) {
      ((done == I && !first_error ? (void)(first_error = std::get<1 + I>(results).first) : void()), ...);
    }
  }
  (std::index_sequence_for<Ts...>{});
  if (first_error) std::rethrow_exception(first_error);
  co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<detail::Slot<Ts>...>(std::move(*std::get<1 + I>(results).second)...);
  }
  (std::index_sequence_for<Ts...>{});
}

// Every task's value in order, as a Result: when one yields a failure, the
// others are cancelled and the first failure to arrive is returned. An
// exception (an abort) is rethrown as in all_of.
template <class... Ts>
Task<base::Result<std::tuple<Ts...>>> all_ok(Task<base::Result<Ts>>... tasks) {
  auto results = co_await detail::join_children(detail::CancelOnFailure(), std::move(tasks)...);
  const auto& order = std::get<0>(results);
  std::exception_ptr first_error;
  std::optional<base::Error> first_failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    for (std::size_t done : order) {
      (
          [&] {
            if (done != I || first_error || first_failure) return;
            auto& [error, value] = std::get<1 + I>(results);
            if (error) {
              first_error = error;
            } else if (value && !*value) {
              first_failure = std::move(value->error());
            }
          }(),
          ...);
    }
  }
  (std::index_sequence_for<Ts...>{});
  if (first_error) std::rethrow_exception(first_error);
  if (first_failure) co_return base::fail(std::move(*first_failure));
  co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Ts...>(std::move(**std::get<1 + I>(results).second)...);
  }
  (std::index_sequence_for<Ts...>{});
}

}  // namespace runtime
