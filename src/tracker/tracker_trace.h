// The active span of the current tracker hub, seen from the code that runs
// under it: its propagation headers, new child spans, and PendingTrace, the
// hand-over of the latest ping's trace headers from the stdin loop (writer)
// to a session's drain task (reader). All safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "tracker/sentry_trace.h"
#include "tracker/tracker_span.h"

namespace tracker {

// One "sentry-trace" header for the active span; nothing when no span is
// active (or tracking is off).
std::optional<TraceHeaders> current_trace_headers();

// A child of the active transaction or span, started now; nothing when none
// is active. The caller finishes it.
std::optional<TrackerSpan> child_span(std::string operation, std::string description);

class PendingTrace {
 public:
  // Stores the current trace headers, replacing what was stored; keeps the
  // stored list when there are none.
  void capture();
  // The stored headers (empty when none); leaves nothing stored.
  TraceHeaders take();

 private:
  std::mutex mu_;
  std::optional<TraceHeaders> headers_;
};

}  // namespace tracker
