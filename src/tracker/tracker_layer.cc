/*
 * Routes each log event to the current hub in up to three forms, as the flags from event_filter
 * say, and reads the log level setting when the layer is made.
 */
#include "tracker/tracker_layer.h"

#include "base/credentials.h"
#include "tracker/tracker_hub.h"
#include "tracker/tracker_privacy.h"

namespace tracker {

void TrackerLayer::on_event(const telemetry::LogRecord& record) {
  const EventFlags flags = event_filter(record.level, record.target, logs_level_);
  if (!flags.event && !flags.breadcrumb && !flags.log) return;
  const std::shared_ptr<Hub> hub = Hub::current();
  if (!hub) return;
  // The event is captured before its own breadcrumb is added, so it carries only the breadcrumbs
  // of earlier events.
  if (flags.event) hub->capture_event(record);
  if (flags.breadcrumb) {
    hub->add_breadcrumb(Breadcrumb{record.time, record.level, record.target, base::scrub_credentials(record.message),
                                   report_data(record)});
  }
  if (flags.log) hub->capture_log(record);
}

std::shared_ptr<telemetry::LogLayer> tracing_layer() { return std::make_shared<TrackerLayer>(logs_level_from_env()); }

}  // namespace tracker
