// The error tracker's logging layer, installed after the text formatter: each
// log event that passed the process filter becomes, as event_filter decides,
// a tracker event, a breadcrumb on the current hub's scope and/or a tracker
// log record. Does nothing while tracking is off. Safe from any thread.
#pragma once

#include <memory>

#include "telemetry/log.h"
#include "tracker/tracker_policy.h"

namespace tracker {

class TrackerLayer final : public telemetry::LogLayer {
 public:
  explicit TrackerLayer(LogsLevel logs_level) : logs_level_(logs_level) {}
  void on_event(const telemetry::LogRecord& record) override;
  LogsLevel logs_level() const { return logs_level_; }

 private:
  const LogsLevel logs_level_;
};

// The layer for the process subscriber; reads SENTRY_LOGS_LEVEL now, once.
std::shared_ptr<telemetry::LogLayer> tracing_layer();

}  // namespace tracker
