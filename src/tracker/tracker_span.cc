#include "tracker/tracker_span.h"

#include "tracker/sentry_trace.h"
#include "tracker/tracker_client.h"

namespace tracker {

void TrackerSpan::set_status(std::string status) {
  std::lock_guard lock(state_->mu);
  state_->status = std::move(status);
}

void TrackerSpan::set_data(std::string key, base::Json value) {
  std::lock_guard lock(state_->mu);
  state_->data[std::move(key)] = std::move(value);
}

void TrackerSpan::finish() { finish(state_->transaction->client->clock().wall_now()); }

void TrackerSpan::finish(base::WallTime end) {
  std::string status;
  base::Json data;
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
    status = state_->status;
    data = state_->data;
  }
  detail::TransactionState& txn = *state_->transaction;
  if (!txn.sampled) return;

  if (state_->is_root) {
    std::vector<base::Json> spans;
    {
      std::lock_guard lock(txn.mu);
      txn.finished = true;
      spans.swap(txn.spans);
    }
    txn.client->send_transaction(*state_, status, std::move(data), std::move(spans), end);
    return;
  }

  base::Json span = base::Json::object();
  span["trace_id"] = txn.trace_id;
  span["span_id"] = state_->span_id;
  if (state_->parent_span_id) span["parent_span_id"] = *state_->parent_span_id;
  span["op"] = state_->op;
  if (!state_->description.empty()) span["description"] = state_->description;
  span["start_timestamp"] = unix_seconds(state_->start);
  span["timestamp"] = unix_seconds(end);
  if (!status.empty()) span["status"] = status;
  if (!data.empty()) span["data"] = std::move(data);
  std::lock_guard lock(txn.mu);
  if (txn.finished || txn.spans.size() >= kMaxSpansPerTransaction) return;
  txn.spans.push_back(std::move(span));
}

TrackerSpan TrackerSpan::start_child(std::string op, std::string description) const {
  auto child = std::make_shared<detail::SpanState>();
  child->transaction = state_->transaction;
  child->span_id = new_span_id();
  child->parent_span_id = state_->span_id;
  child->op = std::move(op);
  child->description = std::move(description);
  child->start = state_->transaction->client->clock().wall_now();
  return TrackerSpan(std::move(child));
}

const std::string& TrackerSpan::trace_id() const { return state_->transaction->trace_id; }
const std::string& TrackerSpan::span_id() const { return state_->span_id; }
bool TrackerSpan::sampled() const { return state_->transaction->sampled; }

std::string TrackerSpan::sentry_trace() const { return SentryTrace{trace_id(), span_id(), sampled()}.to_header(); }

}  // namespace tracker
