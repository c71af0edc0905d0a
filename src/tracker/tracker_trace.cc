/*
 * Both free functions go through the current hub to its span and give nothing if either is
 * missing; PendingTrace keeps the latest captured headers under a mutex until take() empties it.
 */
#include "tracker/tracker_trace.h"

#include "tracker/tracker_hub.h"

namespace tracker {

std::optional<TraceHeaders> current_trace_headers() {
  const auto hub = Hub::current();
  if (!hub) return std::nullopt;
  auto span = hub->span();
  if (!span) return std::nullopt;
  return TraceHeaders{{std::string(kSentryTraceHeader), TrackerSpan(std::move(span)).sentry_trace()}};
}

std::optional<TrackerSpan> child_span(std::string operation, std::string description) {
  const auto hub = Hub::current();
  if (!hub) return std::nullopt;
  auto span = hub->span();
  if (!span) return std::nullopt;
  return TrackerSpan(std::move(span)).start_child(std::move(operation), std::move(description));
}

void PendingTrace::capture() {
  auto headers = current_trace_headers();
  if (!headers) return;
  // Locked only after the headers are built, so a concurrent take() waits just for the move.
  std::lock_guard lock(mu_);
  headers_ = std::move(headers);
}

TraceHeaders PendingTrace::take() {
  std::lock_guard lock(mu_);
  TraceHeaders out = headers_.value_or(TraceHeaders{});
  headers_.reset();
  return out;
}

}  // namespace tracker
