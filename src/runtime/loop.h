// EventLoop: owns the process's asio::io_context and the one thread that runs
// it, and bridges the blocking main thread to it: block_on() runs one
// coroutine on the loop and waits for its result (each stdin command in turn);
// start() hands one over without waiting, in the same order.
//
// Construct, block_on, start and stop from the main thread; executor() is
// safe from any thread. block_on() from the loop thread itself would deadlock and
// throws std::logic_error instead.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/duration.h"
#include "runtime/task.h"

namespace runtime {

namespace detail {

template <class R, class F>
Task<void> fulfil(F factory, std::shared_ptr<std::promise<R>> promise) {
  try {
    // The factory lives in this frame, so a coroutine lambda's captures stay
    // valid for as long as the coroutine it made runs.
    Task<R> task = factory();
    if constexpr (std::is_void_v<R>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

template <class F>
Task<void> run_detached(F factory) {
  // The factory lives in this frame, as in fulfil.
  co_await factory();
}

// A context whose drain timed out: work may still post to it, so it is never
// destroyed.
void keep_forever(std::unique_ptr<asio::io_context> ctx);

}  // namespace detail

class EventLoop {
 public:
  static constexpr base::Nanos kDefaultStopGrace = std::chrono::seconds(5);

  // Starts the loop thread.
  EventLoop();
  // stop() with the default grace, unless already stopped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Executor executor() const { return ctx_->get_executor(); }
  bool in_loop_thread() const { return ctx_->get_executor().running_in_this_thread(); }

  // Runs factory() on the loop, waits, and returns the coroutine's value or
  // rethrows its exception. After stop(), or when stop() aborts it, throws
  // asio::system_error(operation_aborted).
  template <class F>
  auto block_on(F factory) -> typename std::invoke_result_t<F&>::value_type {
    using R = typename std::invoke_result_t<F&>::value_type;
    if (in_loop_thread()) throw std::logic_error("block_on called on the loop thread");
    if (stopped_) throw asio::system_error(asio::error::operation_aborted);
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> result = promise->get_future();
    spawn(executor(), detail::fulfil<R, F>(std::move(factory), std::move(promise)));
    try {
      return result.get();
    } catch (const std::future_error&) {
      // The coroutine was aborted before it began.
      throw asio::system_error(asio::error::operation_aborted);
    }
  }

  // Starts factory() on the loop and returns at once, for a command whose
  // work is a task of its own that nobody awaits. The loop still starts it
  // after everything handed to it before (block_on's included) and before
  // everything handed to it after. Nothing is started after stop(); what
  // escapes the coroutine ends it, unreported.
  template <class F>
  void start(F factory) {
    if (stopped_) return;
    spawn(executor(), detail::run_detached<F>(std::move(factory)));
  }

  // Aborts every task still running (those started with runtime::spawn,
  // block_on's included), lets the loop drain (blocking-pool jobs its tasks
  // started report back first) for at most `grace`, then stops it and joins
  // the thread. True when everything ended within the grace; when not, the
  // io_context is kept alive for good, so late work cannot touch freed memory.
  bool stop(base::Nanos grace = kDefaultStopGrace);

 private:
  void run();

  std::unique_ptr<asio::io_context> ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::promise<void> ran_out_;
  std::thread thread_;
  bool stopped_ = false;
  bool drained_ = true;
};

}  // namespace runtime
