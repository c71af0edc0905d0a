// Step contexts: state that follows a task across its suspension points on a
// loop shared with other tasks (the error tracker's hub of a run). An
// executor made by bind_step_context() runs every step it is handed (each
// resumption of the coroutines spawned on it) through the context's
// run_step(), which binds the state around exactly that step; every property
// of the executor (its context, blocking, outstanding work) is the inner
// one's.
//
// Such an executor is no longer the io_context's own executor type, so code
// that needs the io_context behind an executor asks io_context_of(), never
// any_io_executor::target() (which casts without checking the type).
//
// Executors and contexts are safe from any thread; run_step() runs on
// whichever thread runs the step.
#pragma once

#include <asio/io_context.hpp>

#include <memory>

#include "runtime/task.h"

namespace runtime {

class StepContext {
 public:
  // One step to run; valid only during run_step().
  class Step {
   public:
    template <class F>
    explicit Step(F& f) : f_(&f), call_([](void* p) { (*static_cast<F*>(p))(); }) {}
    void operator()() const { call_(f_); }

   private:
    void* f_;
    void (*call_)(void*);
  };

  virtual ~StepContext() = default;
  // Runs `step` with this context bound, then restores what was bound before
  // (steps nest when one runs another inline).
  virtual void run_step(const Step& step) = 0;
};

// `ex` running each step under `context`. Binding an executor that already
// has a context replaces it: one executor carries at most one context. A null
// context gives `ex` without any.
Executor bind_step_context(const Executor& ex, std::shared_ptr<StepContext> context);

// The context that `ex` binds, or null.
std::shared_ptr<StepContext> step_context_of(const Executor& ex);

// The io_context whose loop runs `ex`, seen through a step context; null
// when `ex` is no io_context's plain executor or one bound to a context.
asio::io_context* io_context_of(const Executor& ex);

}  // namespace runtime
