// Spans of the error tracker's performance traces. A transaction is the root
// span of one agent run; each child span is recorded into its transaction
// when it finishes, and the transaction goes to the tracker, with its
// children, when it finishes and was sampled. A span that is never finished
// is never sent. TrackerSpan is a handle: copyable, safe from any thread; a second
// finish does nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace tracker {

class TrackerClient;

namespace detail {

struct TransactionState {
  std::shared_ptr<TrackerClient> client;
  std::string name;
  std::string trace_id;
  std::optional<std::string> parent_span_id;  // the span of the process that started the trace
  bool sampled = false;
  std::vector<std::pair<std::string, std::string>> tags;

  std::mutex mu;
  std::vector<base::Json> spans;  // finished children
  bool finished = false;
};

struct SpanState {
  std::shared_ptr<TransactionState> transaction;
  bool is_root = false;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::string op;
  std::string description;
  base::WallTime start;

  std::mutex mu;
  std::string status;
  base::Json data = base::Json::object();
  bool finished = false;
};

}  // namespace detail

class TrackerSpan {
 public:
  explicit TrackerSpan(std::shared_ptr<detail::SpanState> state) : state_(std::move(state)) {}

  // "ok", "internal_error", "permission_denied", ...
  void set_status(std::string status);
  void set_data(std::string key, base::Json value);
  // Ends the span at the tracker clock's current wall time.
  void finish();
  void finish(base::WallTime end);

  // A child of this span, started now.
  TrackerSpan start_child(std::string op, std::string description) const;

  const std::string& trace_id() const;
  const std::string& span_id() const;
  bool sampled() const;
  // The `sentry-trace` value that continues the trace below this span.
  std::string sentry_trace() const;

  const std::shared_ptr<detail::SpanState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::SpanState> state_;
};

// Most child spans one transaction carries; later ones are not recorded.
inline constexpr size_t kMaxSpansPerTransaction = 1000;

}  // namespace tracker
