// The one bridge back to a coroutine on the loop: an operation that finishes
// elsewhere (a gRPC callback, a blocking-pool job, a child wait, a wake on the
// loop) resumes its awaiting coroutine exactly once, with the first of its
// result or the caller's cancellation, and always by a post, never inline.
//
// await_completion(start, cancel) is awaited from a coroutine on the loop.
// start(Completion<T>) runs at once, on the loop; the Completion may be
// copied to any thread and completed from there. A value that arrives after
// the caller was cancelled (or a second value) is dropped. The loop is kept
// running while any copy of the Completion lives, so a late result always has
// a loop to land on. MCP, the jail and the file sync build on the same call.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace runtime {

namespace detail {

// A suspended caller's completion handler, taken once. Lives on the loop.
template <class... Args>
class Resumer {
 public:
  template <class Handler>
  explicit Resumer(Handler&& handler)
      : executor_(asio::get_associated_executor(handler)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        handler_(std::forward<Handler>(handler)) {}

  bool resolved() const { return resolved_; }
  bool can_be_cancelled() const { return slot_.is_connected(); }
  asio::cancellation_slot& slot() { return slot_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Posts the handler with (ec, args...); false when already resumed.
  // `in_slot_handler`: called from the cancellation slot's own handler,
  // which must not be cleared while it runs.
  bool resume(bool in_slot_handler, std::error_code ec, Args... args) {
    if (resolved_) return false;
    resolved_ = true;
    if (!in_slot_handler && slot_.is_connected()) slot_.clear();
    asio::post(executor_,
               [h = std::move(handler_), ec, ... args = std::move(args)]() mutable { h(ec, std::move(args)...); });
    return true;
  }

 private:
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  std::move_only_function<void(std::error_code, Args...)> handler_;
  bool resolved_ = false;
};

template <class T>
using BridgeState = Resumer<std::optional<T>>;

}  // namespace detail

template <class T>
class Completion {
 public:
  // Hands `value` to the awaiting coroutine (posted to its loop). Safe from
  // any thread; only the first value of all copies counts.
  void complete(T value) const {
    asio::post(tracked_, [state = state_, value = std::move(value)]() mutable {
      state->resume(false, {}, std::optional<T>(std::move(value)));
    });
  }

  // The same from code already running on the caller's loop (a timer
  // there): the caller is resolved at once, so a value still on its way from
  // another thread is dropped. Loop only.
  void complete_on_loop(T value) const { state_->resume(false, {}, std::optional<T>(std::move(value))); }

  // Whether the caller has already been resumed (by a value or its
  // cancellation). Loop only.
  bool resolved() const { return state_->resolved(); }

 private:
  template <class U, class Start, class Cancel>
  friend asio::awaitable<U> await_completion(Start start, Cancel cancel);
  template <class U, class Start>
  friend asio::awaitable<U> await_completion_to_end(Start start);

  Completion(std::shared_ptr<detail::BridgeState<T>> state, asio::any_io_executor tracked)
      : state_(std::move(state)), tracked_(std::move(tracked)) {}

  std::shared_ptr<detail::BridgeState<T>> state_;
  asio::any_io_executor tracked_;  // outstanding work on the caller's loop while held
};

// No cancel action: the operation runs to its end and its value is dropped.
struct RunToEnd {
  void operator()() const {}
};

// Awaits the value that start's Completion delivers. When the caller is
// aborted first, cancel() runs on the loop and the co_await throws
// operation_aborted.
template <class T, class Start, class Cancel = RunToEnd>
asio::awaitable<T> await_completion(Start start, Cancel cancel = {}) {
  auto initiate = [&start, &cancel](auto handler) {
    auto state = std::make_shared<detail::BridgeState<T>>(std::move(handler));
    if (state->can_be_cancelled()) {
      state->slot().assign(
          [weak = std::weak_ptr(state), cancel = std::move(cancel)](asio::cancellation_type type) mutable {
            if (type == asio::cancellation_type::none) return;
            auto s = weak.lock();
            if (!s || s->resolved()) return;
            // Resumed first: whatever the cancel action makes complete is dropped.
            s->resume(true, asio::error::operation_aborted, std::nullopt);
            cancel();
          });
    }
    asio::any_io_executor tracked = asio::prefer(state->executor(), asio::execution::outstanding_work.tracked);
    start(Completion<T>(std::move(state), std::move(tracked)));
  };
  std::optional<T> value =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::optional<T>)>(
          std::move(initiate), asio::use_awaitable);
  co_return std::move(*value);
}

// The same for an operation that borrows the caller's state: the caller is
// resumed only by the value, never by its cancellation, so its frame lives
// until the operation ended. An abort meanwhile lands at the caller's next
// co_await.
template <class T, class Start>
asio::awaitable<T> await_completion_to_end(Start start) {
  auto initiate = [&start](auto handler) {
    auto state = std::make_shared<detail::BridgeState<T>>(std::move(handler));
    asio::any_io_executor tracked = asio::prefer(state->executor(), asio::execution::outstanding_work.tracked);
    start(Completion<T>(std::move(state), std::move(tracked)));
  };
  // No cancellation slot reaches the handler: nothing can resume it early.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  std::optional<T> value = co_await asio::async_initiate<decltype(token), void(std::error_code, std::optional<T>)>(
      std::move(initiate), token);
  co_return std::move(*value);
}

}  // namespace runtime
