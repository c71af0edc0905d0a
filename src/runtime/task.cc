#include "runtime/task.h"

#include <asio/dispatch.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <vector>

namespace runtime {

bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace runtime

namespace runtime::detail {

asio::execution_context::id TaskRegistry::id;

void TaskStateBase::abort_on_loop() {
  if (finished.load(std::memory_order_acquire) || abort_requested) return;
  abort_requested = true;
  signal.emit(asio::cancellation_type::terminal);
}

void TaskStateBase::request_abort(const std::shared_ptr<TaskStateBase>& state) {
  if (state->finished.load(std::memory_order_acquire)) return;
  asio::dispatch(state->executor, [state] { state->abort_on_loop(); });
}

void TaskStateBase::record_exception(std::exception_ptr e) {
  outcome_set = true;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    // Only our own abort counts as aborted; an operation_aborted nobody asked
    // for is a fault of the task.
    if (err.code() == asio::error::operation_aborted && abort_requested) {
      outcome.status = JoinStatus::kAborted;
    } else {
      outcome.status = JoinStatus::kFailed;
      outcome.error = err.what();
    }
  } catch (const std::exception& err) {
    outcome.status = JoinStatus::kFailed;
    outcome.error = err.what();
  } catch (...) {
    outcome.status = JoinStatus::kFailed;
    outcome.error = "unknown exception";
  }
}

void TaskStateBase::complete(std::exception_ptr escaped) {
  if (escaped && !outcome_set) record_exception(escaped);
  if (!outcome_set) {
    outcome.status = JoinStatus::kAborted;
    outcome_set = true;
  }
  finished.store(true, std::memory_order_release);
  joiners.wake_all();
  if (registry != nullptr) registry->remove(this);
}

void TaskRegistry::add(const std::shared_ptr<TaskStateBase>& state) {
  std::lock_guard lock(mu_);
  state->registry = this;
  tasks_.emplace(state.get(), state);
}

void TaskRegistry::remove(TaskStateBase* state) {
  std::lock_guard lock(mu_);
  tasks_.erase(state);
}

void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskStateBase>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [ptr, weak] : tasks_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->abort_on_loop();
}

std::size_t TaskRegistry::live() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

TaskRegistry& registry_of(const Executor& ex) {
  return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}

}  // namespace runtime::detail
