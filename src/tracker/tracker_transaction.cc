/*
 * Carries a run's hub on its executor and builds the transaction that hub works under.
 * bind_context() wraps the hub in a HubStep, which binds it around each step, and executor_hub()
 * gets it back from the executor. TransactionRun puts a new root span into a copy of the parent's
 * scope and makes the run's hub from it; finish() later closes that span.
 */
#include "tracker/tracker_transaction.h"

#include "runtime/step_context.h"
#include "tracker/sentry_trace.h"

namespace tracker {
namespace {

// A run's hub, bound to the thread for each step of the run's coroutines.
class HubStep final : public runtime::StepContext {
 public:
  explicit HubStep(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  void run_step(const Step& step) override {
    // Must be a named local: a temporary would be gone before step() runs.
    detail::HubBinding binding(hub_);
    step();
  }
  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  const std::shared_ptr<Hub> hub_;
};

}  // namespace

asio::any_io_executor bind_context(const asio::any_io_executor& ex, const TrackerContext& context) {
  if (context.empty()) return ex;
  return runtime::bind_step_context(ex, std::make_shared<HubStep>(context.hub()));
}

namespace detail {

std::shared_ptr<Hub> executor_hub(const asio::any_io_executor& ex) {
  const std::shared_ptr<runtime::StepContext> context = runtime::step_context_of(ex);
  // The cast gives null both for no context and for one of another kind.
  const auto* step = dynamic_cast<const HubStep*>(context.get());
  return step != nullptr ? step->hub() : nullptr;
}

TransactionRun::TransactionRun(const std::shared_ptr<Hub>& parent, std::string name, std::string operation,
                               const TransactionTags& tags, const TraceHeaders& headers) {
  if (!parent) return;
  const std::shared_ptr<TrackerClient>& client = parent->client();
  // A copy, so the span, trace id and tags set below stay out of the parent's scope.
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
  // Taken after the loop, so the transaction has the tags inherited from the parent as well as the
  // run's own.
  txn->tags = scope.tags;

  hub_ = std::make_shared<Hub>(client, std::move(scope));
  root_ = std::move(root);
}

void TransactionRun::finish(bool succeeded) {
  // Null when the constructor got no parent.
  if (!root_) return;
  TrackerSpan span(root_);
  span.set_status(succeeded ? "ok" : "internal_error");
  span.finish();
}

}  // namespace detail
}  // namespace tracker
