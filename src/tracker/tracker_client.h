// The tracker client: turns log events and finished transactions into
// Sentry payloads for one DSN, passes them through the report filters and
// hands them to its transport. One per process while tracking is on, shared
// by every hub; safe from any thread. After close() every report is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "telemetry/log_record.h"
#include "tracker/sentry_transport.h"
#include "tracker/tracker_client_options.h"
#include "tracker/tracker_scope.h"
#include "tracker/tracker_span.h"

namespace tracker {

inline constexpr std::string_view kTrackerSdkName = "agent.tracker";
inline constexpr std::string_view kTrackerSdkVersion = "0.1.0";

class TrackerClient {
 public:
  struct Delivery {
    size_t queue_capacity = 256;
    std::chrono::milliseconds request_timeout{5000};
    // How long releasing the tracker waits for what is queued.
    std::chrono::milliseconds flush_timeout{2000};
  };

  TrackerClient(ClientOptions options, Delivery delivery);
  TrackerClient(const TrackerClient&) = delete;
  TrackerClient& operator=(const TrackerClient&) = delete;

  const TrackerOptions& options() const { return options_.tracker; }
  const base::Clock& clock() const { return *options_.clock; }
  std::chrono::milliseconds flush_timeout() const { return flush_timeout_; }

  // A tracker event for the log event, with the scope's tags, breadcrumbs
  // and trace.
  void capture_event(const telemetry::LogRecord& record, const Scope& scope);
  // A tracker log record in the trace of `span` (or `trace_id` without one).
  void capture_log(const telemetry::LogRecord& record, const std::shared_ptr<detail::SpanState>& span,
                   const std::string& trace_id);
  // Called by the root span when it finishes.
  void send_transaction(const detail::SpanState& root, const std::string& status, base::Json data,
                        std::vector<base::Json> spans, base::WallTime end);

  // Whether a new trace is sampled, at the traces sample rate.
  bool sample_trace();

  bool flush(std::chrono::milliseconds timeout);
  // Stops the transport; what is still queued is dropped.
  void close();

 private:
  std::shared_ptr<SentryTransport> transport() const { return transport_.load(std::memory_order_acquire); }
  base::Json envelope_header(const std::string& event_id, const std::string& trace_id) const;
  base::Json sdk_json() const;

  const ClientOptions options_;
  const std::chrono::milliseconds flush_timeout_;
  std::atomic<std::shared_ptr<SentryTransport>> transport_;
};

}  // namespace tracker
