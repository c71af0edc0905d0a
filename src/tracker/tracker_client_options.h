// What the tracker client starts with: the tracking options and its two
// report filters. The event report filter lets one tracker event per
// (logger, message) through in each 60-second window and gives it the
// fingerprint [logger, message]; the log record filter lets twenty records
// per source site through in each window. Each filter owns its SiteThrottle
// and reads `clock` (which must outlive the client); both are thread-safe.
#pragma once

#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "tracker/site_throttle.h"
#include "tracker/tracker_policy.h"

namespace tracker {

// Gives the payload to send, or nothing to drop it.
using ReportFilter = std::function<std::optional<base::Json>(base::Json payload)>;

struct ClientOptions {
  TrackerOptions tracker;
  const base::Clock* clock = nullptr;
  ReportFilter before_send;      // tracker events
  ReportFilter before_send_log;  // tracker log records
};

ClientOptions client_options(TrackerOptions tracker, const base::Clock& clock);

// The two filters as plain functions over an event / log record payload.
std::optional<base::Json> filter_event(base::Json event, SiteThrottle& throttle, base::SteadyTime now);
std::optional<base::Json> filter_log_record(base::Json record, SiteThrottle& throttle, base::SteadyTime now);

}  // namespace tracker
