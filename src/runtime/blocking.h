// The process-wide blocking pool: an asio::thread_pool sized to the cores,
// created on first use, for work that must not run on the loop (hashing, tree
// walks, grep, archive extraction, waits on child processes).
//
// on_blocking_pool(fn) is awaited from a coroutine; fn runs on a pool thread
// and the caller resumes on its own executor. If the caller is aborted while
// fn runs, fn still runs to its end and its result is dropped; the caller sees
// operation_aborted at once. An exception thrown by fn is rethrown in the
// caller. fn must not touch loop state: hand it copies. Name a capturing
// lambda before the co_await (see task.h: a g++ 12 miscompilation).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/duration.h"
#include "runtime/task.h"

namespace runtime {

// The pool, created on first call. Never destroyed, so a job still running at
// exit cannot hang the process in a destructor.
asio::thread_pool& blocking_pool();

// For main at shutdown: lets queued and running jobs finish, waiting at most
// `bound`. True when the pool went idle in time. No job may be queued after.
bool join_blocking_pool(base::Nanos bound);

namespace detail {

template <class R>
using PoolResult = std::variant<std::monostate, std::conditional_t<std::is_void_v<R>, std::monostate, R>,
                                std::exception_ptr>;

// Shared by the caller's cancellation handler and the pool job; touched only
// on the caller's executor.
template <class R, class Handler>
struct PoolWait {
  explicit PoolWait(Handler&& h) : handler(std::move(h)) {}
  std::optional<Handler> handler;
};

template <class R, class Handler>
void complete_pool_wait(const std::shared_ptr<PoolWait<R, Handler>>& wait, std::error_code ec,
                        PoolResult<R> result) {
  if (!wait->handler) return;  // the caller was aborted and has moved on
  Handler handler = std::move(*wait->handler);
  wait->handler.reset();
  std::move(handler)(ec, std::move(result));
}

template <class R, class F>
struct PoolInit {
  template <class Handler>
  void operator()(Handler handler, F fn) const {
    using Wait = PoolWait<R, Handler>;
    auto caller = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<Wait>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([wait, caller](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(caller, [wait] {
          complete_pool_wait<R>(wait, asio::error::operation_aborted, PoolResult<R>());
        });
      });
    }
    // Tracked work keeps the caller's loop running until the job has
    // reported back, even when the caller itself is gone.
    auto tracked = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    asio::post(blocking_pool(), [wait, tracked, fn = std::move(fn)]() mutable {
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
      asio::post(tracked, [wait, result = std::move(result)]() mutable {
        complete_pool_wait<R>(wait, {}, std::move(result));
      });
    });
  }
};

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_blocking_pool(F fn) {
  detail::PoolInit<R, F> init;
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::error_code, detail::PoolResult<R>)>(
      init, asio::use_awaitable, std::move(fn));
  if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<1>(result));
}

}  // namespace runtime
