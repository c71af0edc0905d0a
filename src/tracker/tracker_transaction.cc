#include "tracker/tracker_transaction.h"

#include <typeinfo>

#include "tracker/sentry_trace.h"

namespace tracker {
namespace {

// Forwards every property to the inner executor and binds the hub around
// each function it runs. Modelled on asio::strand's property forwarding.
template <class Inner>
class HubBoundExecutor {
 public:
  HubBoundExecutor(Inner inner, std::shared_ptr<Hub> hub) noexcept : inner_(std::move(inner)), hub_(std::move(hub)) {}

  template <class Property>
    requires asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const
      -> HubBoundExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>> {
    return {asio::require(inner_, p), hub_};
  }

  template <class Property>
    requires asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const
      -> HubBoundExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>> {
    return {asio::prefer(inner_, p), hub_};
  }

  template <class Function>
  void execute(Function&& f) const {
    asio::execution::execute(inner_, Bound<std::decay_t<Function>>{hub_, std::forward<Function>(f)});
  }

  friend bool operator==(const HubBoundExecutor& a, const HubBoundExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.hub_ == b.hub_;
  }
  friend bool operator!=(const HubBoundExecutor& a, const HubBoundExecutor& b) noexcept { return !(a == b); }

  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  template <class F>
  struct Bound {
    std::shared_ptr<Hub> hub;
    F f;
    void operator()() {
      detail::HubBinding binding(hub);
      f();
    }
  };

  template <class>
  friend class HubBoundExecutor;

  Inner inner_;
  std::shared_ptr<Hub> hub_;
};

}  // namespace

asio::any_io_executor bind_context(const asio::any_io_executor& ex, const TrackerContext& context) {
  if (context.empty()) return ex;
  return asio::any_io_executor(HubBoundExecutor<asio::any_io_executor>(ex, context.hub()));
}

namespace detail {

std::shared_ptr<Hub> executor_hub(const asio::any_io_executor& ex) {
  using Bound = HubBoundExecutor<asio::any_io_executor>;
  // asio's target() casts without checking the type itself.
  if (!ex || ex.target_type() != typeid(Bound)) return nullptr;
  return ex.target<Bound>()->hub();
}

TransactionRun::TransactionRun(const std::shared_ptr<Hub>& parent, std::string name, std::string operation,
                               const TransactionTags& tags, const TraceHeaders& headers) {
  if (!parent) return;
  const std::shared_ptr<TrackerClient>& client = parent->client();
  Scope scope = parent->scope();

  auto txn = std::make_shared<TransactionState>();
  txn->client = client;
  txn->name = name;
  if (const auto incoming = SentryTrace::from_headers(headers)) {
    txn->trace_id = incoming->trace_id;
    txn->parent_span_id = incoming->span_id;
    // The sender's decision holds for the whole trace.
    txn->sampled = incoming->sampled ? *incoming->sampled : client->sample_trace();
  } else {
    txn->trace_id = new_trace_id();
    txn->sampled = client->sample_trace();
  }

  auto root = std::make_shared<SpanState>();
  root->transaction = txn;
  root->is_root = true;
  root->span_id = new_span_id();
  root->parent_span_id = txn->parent_span_id;
  root->op = std::move(operation);
  root->description = std::move(name);
  root->start = client->clock().wall_now();

  scope.span = root;
  scope.trace_id = txn->trace_id;
  for (const auto& [tag, value] : tags) scope.set_tag(tag, value);
  txn->tags = scope.tags;

  hub_ = std::make_shared<Hub>(client, std::move(scope));
  root_ = std::move(root);
}

void TransactionRun::finish(bool succeeded) {
  if (!root_) return;
  TrackerSpan span(root_);
  span.set_status(succeeded ? "ok" : "internal_error");
  span.finish();
}

}  // namespace detail
}  // namespace tracker
