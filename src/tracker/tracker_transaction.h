// Tracker transactions around asynchronous work, and the tracker context
// that follows a task across its suspension points.
//
// Our coroutines share one loop thread, so a thread-local "current hub" alone
// would leak from one run into another at every co_await. Instead a run's hub
// travels with its executor: bind_context() wraps an executor so that every
// step it runs (each resumption of the coroutines spawned on it) has the hub
// bound to the thread for exactly that step. in_transaction spawns the work
// on such an executor and awaits it, so everything the run logs, and every
// child_span it opens, belongs to the run's hub. A task the run spawns
// belongs to it only when spawned on a bound executor: the run's own
// (`co_await asio::this_coro::executor`) or bind_context(ex,
// TrackerContext::current()); one spawned on the plain loop executor reports
// to the main hub and sees no active span. Work handed to the blocking pool
// reports to the main hub. One seam remains: what a bound step runs inline (asio dispatches
// a handler in place when it is already on the handler's thread, as
// co_spawn does with a new task's first step) runs inside that step's
// binding.
//
// Lives on the loop: call in_transaction from a coroutine on an asio executor.
#pragma once

#include <asio.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "tracker/sentry_trace.h"
#include "tracker/tracker_hub.h"

namespace tracker {

using TransactionTags = std::vector<std::pair<std::string, std::string>>;

// The tracker context of the calling code (its current hub); empty while
// tracking is off. Copyable; safe from any thread.
class TrackerContext {
 public:
  TrackerContext() = default;
  explicit TrackerContext(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  static TrackerContext current() { return TrackerContext(Hub::current()); }

  bool empty() const { return hub_ == nullptr; }
  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  std::shared_ptr<Hub> hub_;
};

// An executor running each step under `context`'s hub (a runtime step
// context, so the loop's own machinery still finds its io_context behind
// it); `ex` itself for an empty context. A hub bound to `ex` before is
// replaced, not stacked.
asio::any_io_executor bind_context(const asio::any_io_executor& ex, const TrackerContext& context);

namespace detail {

// One run's transaction and hub, from the start of the work to its end. A run
// destroyed without finish() (its task was aborted or torn down) is not sent.
class TransactionRun {
 public:
  // Inactive when `parent` is null (tracking is off).
  TransactionRun(const std::shared_ptr<Hub>& parent, std::string name, std::string operation,
                 const TransactionTags& tags, const TraceHeaders& headers);
  TransactionRun(const TransactionRun&) = delete;
  TransactionRun& operator=(const TransactionRun&) = delete;

  bool active() const { return hub_ != nullptr; }
  TrackerContext context() const { return TrackerContext(hub_); }
  // Sets the status ("ok" or "internal_error") and finishes the transaction now.
  void finish(bool succeeded);

 private:
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<SpanState> root_;
};

// Whether a work's result counts as success: has_value() for results and
// optionals, the value itself for bool, else true.
template <class T>
bool work_succeeded(const T& value) {
  if constexpr (requires { value.has_value(); }) {
    return value.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else {
    return true;
  }
}

// The hub that `ex` binds (see bind_context); null for a plain executor.
// A coroutine's own hub, whatever step it happens to run inside.
std::shared_ptr<Hub> executor_hub(const asio::any_io_executor& ex);

// co_spawn hands a default-constructed value on failure; optional has one.
template <class T>
asio::awaitable<std::optional<T>> run_to_optional(asio::awaitable<T> work) {
  T value = co_await std::move(work);
  co_return std::optional<T>(std::move(value));
}

template <class T>
asio::awaitable<T> transaction_body(std::string name, std::string operation, TransactionTags tags, TraceHeaders headers,
                                    asio::awaitable<T> work) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Not Hub::current(): this step may run inline inside another run's step.
  const std::shared_ptr<Hub> outer = executor_hub(ex);
  TransactionRun run(outer ? outer : Hub::main(), std::move(name), std::move(operation), tags, headers);
  if (!run.active()) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return;
    } else {
      T value = co_await std::move(work);
      co_return value;
    }
  }

  const asio::any_io_executor bound = bind_context(ex, run.context());
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      auto child = asio::co_spawn(bound, std::move(work), asio::use_awaitable);
      co_await std::move(child);
    } catch (...) {
      failure = std::current_exception();
    }
    // The work's last step may have resumed us inline, inside its binding.
    rebind_hub(outer);
    if (!failure || !runtime::is_abort(failure)) run.finish(!failure);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    try {
      auto child = asio::co_spawn(bound, run_to_optional<T>(std::move(work)), asio::use_awaitable);
      result = co_await std::move(child);
    } catch (...) {
      failure = std::current_exception();
    }
    rebind_hub(outer);
    if (!failure || !runtime::is_abort(failure)) run.finish(!failure && work_succeeded(*result));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace detail

// Runs `work()` (a callable giving an asio::awaitable; called at once, the
// awaitable starts when the result is awaited) inside a tracker transaction
// named `name` with operation `operation`, continuing the trace of a
// "sentry-trace" header in `headers` (a new trace without one), and returns
// its result unchanged. The transaction's status is "ok" when the work
// succeeded (see work_succeeded) and "internal_error" when it failed or
// threw; an aborted work leaves its transaction unsent. The run's hub is a
// copy of the caller's own: the hub its executor binds, else the main hub
// (never the hub of a step it happens to run inline in). While tracking is
// off the work simply runs.
//
// With g++ 12, pass a callable that has members with destructors (captured
// strings, say) as a named local, not as a temporary in the co_await
// expression: the compiler relocates such temporaries without moving them.
// Name the tags first too: a braced list of them inside a co_await
// expression does not compile ("array used as initializer").
template <class Work>
auto in_transaction(std::string name, std::string operation, TransactionTags tags, TraceHeaders headers, Work&& work)
    -> std::invoke_result_t<Work&> {
  // Not a coroutine itself: g++ 12 mis-copies closure objects that are
  // coroutine parameters, so only the awaitable travels into the body.
  using T = typename std::invoke_result_t<Work&>::value_type;
  return detail::transaction_body<T>(std::move(name), std::move(operation), std::move(tags), std::move(headers),
                                     work());
}

}  // namespace tracker
