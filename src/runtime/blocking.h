// The process-wide blocking pool: an asio::thread_pool sized to the cores,
// created on first use, for work that must not run on the loop (hashing, tree
// walks, grep, archive extraction, waits on child processes).
//
// on_blocking_pool(fn) is awaited from a coroutine; fn runs on a pool thread
// and the caller resumes on its own executor. If the caller is aborted while
// fn runs, fn still runs to its end and its result is dropped; the caller sees
// operation_aborted at once, so fn must own what it reads: hand it copies.
// on_blocking_pool_borrowing(fn) is for a fn that reads the caller's locals by
// reference: an aborted caller resumes only once fn has ended (and sees the
// abort at its next co_await), so what fn borrows outlives it. An exception
// thrown by fn is rethrown in the caller. fn never touches loop state. Name a
// capturing lambda before the co_await (see task.h: a g++ 12 miscompilation).
#pragma once

#include <asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/duration.h"
#include "runtime/bridge.h"
#include "runtime/task.h"

namespace runtime {

// The pool, created on first call. Never destroyed, so a job still running at
// exit cannot hang the process in a destructor.
asio::thread_pool& blocking_pool();

// For main at shutdown: drops the jobs that have not started and lets the
// running ones finish, waiting at most `bound`. True when the pool went idle
// in time. No job may be queued after; calling it again waits again.
bool join_blocking_pool(base::Nanos bound);

// Hands the heap's free memory back to the system (malloc_trim) on the pool,
// after something large was freed among live blocks: the heap keeps what is
// freed below its top. Safe from any thread; returns at once.
void trim_heap_soon();

// A token that calls trim_heap_soon when its last copy is dropped. A large
// block may be carved from free space among live blocks (the mapping
// threshold counts only when no free space fits), and such a block stays
// resident when freed; the token goes with whatever lets go of it last.
std::shared_ptr<const void> trim_heap_when_dropped();

// For benchmarks that read the resident size: waits until the trims asked
// for so far have run, at most `bound`. True when they have.
bool wait_for_heap_trims(base::Nanos bound);

namespace detail {

template <class R>
using PoolResult =
    std::variant<std::monostate, std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;

}  // namespace detail

namespace detail {

template <class R, class F>
auto pool_start(F& fn) {
  return [&fn](Completion<PoolResult<R>> done) {
    asio::post(blocking_pool(), [done = std::move(done), fn = std::move(fn)]() mutable {
      PoolResult<R> result;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.template emplace<1>();
        } else {
          result.template emplace<1>(fn());
        }
      } catch (...) {
        result.template emplace<2>(std::current_exception());
      }
      done.complete(std::move(result));
    });
  };
}

template <class R>
R pool_value(PoolResult<R>&& result) {
  if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
  if constexpr (!std::is_void_v<R>) return std::move(std::get<1>(result));
}

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_blocking_pool(F fn) {
  auto result = co_await await_completion<detail::PoolResult<R>>(detail::pool_start<R>(fn));
  co_return detail::pool_value<R>(std::move(result));
}

template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_blocking_pool_borrowing(F fn) {
  auto result = co_await await_completion_to_end<detail::PoolResult<R>>(detail::pool_start<R>(fn));
  co_return detail::pool_value<R>(std::move(result));
}

}  // namespace runtime
