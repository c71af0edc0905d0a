/*
 * Wraps an executor so that each function submitted to it runs inside a StepContext.
 * bind_step_context() stores the wrapper in an Executor, and require and prefer return another
 * wrapper with the same context, so the binding survives the property changes Asio makes before it
 * submits work. The lookups recognise the wrapper by its exact type and read the context or the
 * inner executor from it.
 */
#include "runtime/step_context.h"

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <type_traits>
#include <typeinfo>
#include <utility>

namespace runtime {
namespace {

// Forwards every property to the inner executor and runs each function it is
// handed through the context. Modelled on asio::strand's property forwarding.
template <class Inner>
class StepBoundExecutor {
 public:
  StepBoundExecutor(Inner inner, std::shared_ptr<StepContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  template <class Property>
  requires asio::can_query<const Inner&, Property>::value decltype(auto) query(const Property& p) const
      noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, p);
  }

  template <class Property>
  requires asio::can_require<const Inner&, Property>::value auto require(const Property& p) const
      -> StepBoundExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>> {
    return {asio::require(inner_, p), context_};
  }

  template <class Property>
  requires asio::can_prefer<const Inner&, Property>::value auto prefer(const Property& p) const
      -> StepBoundExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>> {
    return {asio::prefer(inner_, p), context_};
  }

  template <class Function>
  void execute(Function&& f) const {
    // The submitted object shares ownership of the context, so the context lives until the step
    // has run even if every executor is gone.
    asio::execution::execute(inner_, Bound<std::decay_t<Function>>{context_, std::forward<Function>(f)});
  }

  // The context counts too: two bindings of one loop to different contexts are not
  // interchangeable.
  friend bool operator==(const StepBoundExecutor& a, const StepBoundExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const StepBoundExecutor& a, const StepBoundExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const { return inner_; }
  const std::shared_ptr<StepContext>& context() const { return context_; }

 private:
  template <class F>
  struct Bound {
    std::shared_ptr<StepContext> context;
    F f;
    // Step only points at f, which lives in this object, so run_step() must call it before
    // returning and must not keep it.
    void operator()() { context->run_step(StepContext::Step(f)); }
  };

  template <class>
  friend class StepBoundExecutor;

  Inner inner_;
  std::shared_ptr<StepContext> context_;
};

// Every require and prefer of a bound any_io_executor gives this same type,
// so it is the only one an Executor can hold.
using Bound = StepBoundExecutor<Executor>;

const Bound* bound_target(const Executor& ex) {
  if (!ex || ex.target_type() != typeid(Bound)) return nullptr;
  return ex.target<Bound>();
}

}  // namespace

Executor bind_step_context(const Executor& ex, std::shared_ptr<StepContext> context) {
  // Unwrapping first keeps the depth at one: binding B over loop+A gives loop+B. The lookups
  // depend on this, since they look through a single wrapper.
  const Bound* bound = bound_target(ex);
  const Executor& inner = bound != nullptr ? bound->inner() : ex;
  if (!context) return inner;
  return Executor(Bound(inner, std::move(context)));
}

std::shared_ptr<StepContext> step_context_of(const Executor& ex) {
  const Bound* bound = bound_target(ex);
  return bound != nullptr ? bound->context() : nullptr;
}

asio::io_context* io_context_of(const Executor& ex) {
  const Bound* bound = bound_target(ex);
  const Executor& inner = bound != nullptr ? bound->inner() : ex;
  // The type is compared before target() is used, so a thread pool's executor gives null, bound or
  // not.
  if (!inner || inner.target_type() != typeid(asio::io_context::executor_type)) return nullptr;
  return &inner.target<asio::io_context::executor_type>()->context();
}

}  // namespace runtime
