// What a tracker hub attaches to every report made through it: tags, the
// recent breadcrumbs (at most kMaxBreadcrumbs, the oldest dropped first), the
// active span and the trace of reports made while no span is active.
// A plain value; the Hub that owns one guards it with its mutex.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "telemetry/fields.h"

namespace tracker {

namespace detail {
struct SpanState;
}

struct Breadcrumb {
  base::WallTime time;
  telemetry::Level level = telemetry::Level::info;
  std::string category;  // the log target
  std::string message;
  base::Json data = base::Json::object();
};

struct Scope {
  static constexpr size_t kMaxBreadcrumbs = 100;

  std::vector<std::pair<std::string, std::string>> tags;  // in the order first set
  std::deque<Breadcrumb> breadcrumbs;
  std::shared_ptr<detail::SpanState> span;
  std::string trace_id;

  // Replaces the value of a tag already set.
  void set_tag(std::string name, std::string value);
  void add_breadcrumb(Breadcrumb crumb);
};

// The protocol's level names: "debug", "info", "warning", "error".
std::string_view sentry_level(telemetry::Level level);

base::Json breadcrumb_json(const Breadcrumb& crumb);

}  // namespace tracker
