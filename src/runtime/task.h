// Tasks: coroutines spawned onto an executor, each with an abort switch and a
// handle to await its end (value, aborted, or failed with the message of the
// exception that escaped it).
//
// Threading: spawn() may be called from any thread; the task always starts on
// a later turn of its executor, never inline. JoinHandle::join() is awaited on
// the task's loop. abort() and is_finished() are safe from any thread.
//
// Gotchas for task code:
// - An abort lands at the task's next suspension point as asio::system_error
//   (asio::error::operation_aborted) thrown out of co_await. Never
//   `catch (...)` around a co_await without rethrowing that error.
// - Once aborted, every later co_await of an awaitable in the task throws
//   again, so clean-up that must await first does
//   `co_await asio::this_coro::reset_cancellation_state();`.
// - g++ 12 miscompiles an aggregate-initialised temporary with non-trivial
//   members inside a co_await full expression: it is destroyed twice. So never
//   `co_await on_blocking_pool([p] {...})` or `co_await tx.send(Event{s, 1})`;
//   name it first: `auto job = [p] {...}; co_await on_blocking_pool(std::move(job));`.
//   Lambdas capturing only references or scalars, and temporaries of classes
//   with constructors (std::string(x), T(args)), are fine. It holds for such a
//   temporary anywhere in the full expression, not only in the awaited call:
//   `n = (Event{s, 1}).n + co_await f();` is destroyed twice too.
// - g++ 12 frees twice a `?:` in a full expression that awaits when one of
//   its arms is a class temporary with a destructor or holds a co_await:
//   `co_await (c ? a() : b())`, `std::string t = c ? co_await f() : s;`,
//   `co_await g(c ? std::string(x) : s)`; an arm written as a cast to a class
//   (`std::string(x)`, `static_cast<std::string>(x)`, `(std::string)x`) is
//   such a temporary. Choose in an if first, or await into a local and pick
//   between locals.
// - g++ 12 crashes, on every call, a coroutine function (free or member; a
//   lambda's body is spared) that awaits in the condition of an
//   if/while/do/for/switch and declares no variable anywhere in its body:
//   `Task<void> f() { while (co_await next()) {} }`. A variable anywhere in
//   the body avoids it, so await into a local (`auto more = co_await next();`)
//   or declare the condition's own (`while (auto item = co_await next())`).
// - Write coroutines as functions taking parameters by value, not as lambdas
//   capturing by value: the closure dies before the coroutine does.
// The test command refuses the three g++ 12 forms above (scripts/check-clang;
// scripts/clang-checks/fixture.cc shows each form and what passes).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "runtime/wait_list.h"

namespace runtime {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

enum class JoinStatus {
  kValue,    // the task returned
  kAborted,  // the task ended because it was aborted
  kFailed,   // an exception escaped the task
};

struct JoinOutcome {
  JoinStatus status = JoinStatus::kAborted;
  std::string error;  // the escaped exception's message, when kFailed

  bool ok() const { return status == JoinStatus::kValue; }
  bool aborted() const { return status == JoinStatus::kAborted; }
  bool failed() const { return status == JoinStatus::kFailed; }
};

template <class T>
struct JoinResult : JoinOutcome {
  std::optional<T> value;  // set when ok()
};

template <>
struct JoinResult<void> : JoinOutcome {};

// Whether `e` is the abort that lands at a suspension point (asio's
// operation_aborted), which a catch-all must rethrow rather than report.
bool is_abort(const std::exception_ptr& e);

namespace detail {

class TaskRegistry;

class TaskStateBase {
 public:
  explicit TaskStateBase(Executor ex) : executor(std::move(ex)) {}
  virtual ~TaskStateBase() = default;
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;

  // On the task's loop.
  void abort_on_loop();
  // From any thread: hops to the task's executor first.
  static void request_abort(const std::shared_ptr<TaskStateBase>& state);
  // The co_spawn completion: records an exception that escaped before the
  // body's own handler could see it (an abort before start), then wakes the
  // joiners.
  void complete(std::exception_ptr escaped);
  void record_exception(std::exception_ptr e);

  const Executor executor;
  asio::cancellation_signal signal;
  bool abort_requested = false;
  bool outcome_set = false;
  JoinOutcome outcome;
  std::atomic<bool> finished{false};
  WaitList joiners;
  TaskRegistry* registry = nullptr;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

// Per execution context: the tasks still running there, so a loop that stops
// can abort them all.
class TaskRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<TaskStateBase>& state);
  void remove(TaskStateBase* state);
  // On the loop: aborts every task still running.
  void abort_all();
  std::size_t live() const;

 private:
  void shutdown() override {}

  mutable std::mutex mu_;
  std::unordered_map<TaskStateBase*, std::weak_ptr<TaskStateBase>> tasks_;
};

TaskRegistry& registry_of(const Executor& ex);

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> state, Task<T> task) {
  // Yield once so spawn never runs the body inside its caller.
  co_await asio::post(asio::use_awaitable);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace(true);
    } else {
      state->value.emplace(co_await std::move(task));
    }
    state->outcome.status = JoinStatus::kValue;
    state->outcome_set = true;
  } catch (...) {
    state->record_exception(std::current_exception());
  }
}

struct TaskDone {
  std::shared_ptr<TaskStateBase> state;
  void operator()(std::exception_ptr e) const { state->complete(e); }
};

template <class T>
Task<JoinResult<T>> join_task(std::shared_ptr<TaskState<T>> state) {
  while (!state->finished.load(std::memory_order_acquire)) {
    co_await async_park(state->joiners, 0, asio::use_awaitable);
  }
  JoinResult<T> result;
  static_cast<JoinOutcome&>(result) = state->outcome;
  if constexpr (!std::is_void_v<T>) {
    if (result.ok() && state->value) {
      if constexpr (std::is_copy_constructible_v<T>) {
        result.value.emplace(*state->value);
      } else {
        // A move-only value goes to the first joiner.
        result.value.emplace(std::move(*state->value));
        state->value.reset();
      }
    }
  }
  co_return result;
}

}  // namespace detail

// Copyable: aborts the task it came from. Default-constructed: does nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> state) : state_(std::move(state)) {}

  // Safe from any thread; does nothing once the task has finished.
  void abort() const {
    if (state_) detail::TaskStateBase::request_abort(state_);
  }
  bool is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::TaskStateBase> state_;
};

// Move-only. Dropping it detaches the task, which keeps running.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return state_ != nullptr; }
  void abort() const { abort_handle().abort(); }
  bool is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the task's end; awaiting it several times (or from several
  // tasks) is fine. Aborting the joiner does not touch the task. A move-only
  // value goes to the first joiner only.
  Task<JoinResult<T>> join() const { return detail::join_task<T>(state_); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(ex);
  detail::registry_of(ex).add(state);
  asio::co_spawn(ex, detail::run_task<T>(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), detail::TaskDone{state}));
  return JoinHandle<T>(std::move(state));
}

}  // namespace runtime
