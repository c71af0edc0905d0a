#include "tracker/tracker_scope.h"

#include "tracker/sentry_envelope.h"

namespace tracker {

void Scope::set_tag(std::string name, std::string value) {
  for (auto& [n, v] : tags) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  tags.emplace_back(std::move(name), std::move(value));
}

void Scope::add_breadcrumb(Breadcrumb crumb) {
  if (breadcrumbs.size() >= kMaxBreadcrumbs) breadcrumbs.pop_front();
  breadcrumbs.push_back(std::move(crumb));
}

std::string_view sentry_level(telemetry::Level level) {
  switch (level) {
    case telemetry::Level::trace:
    case telemetry::Level::debug: return "debug";
    case telemetry::Level::info: return "info";
    case telemetry::Level::warn: return "warning";
    case telemetry::Level::error: return "error";
  }
  return "info";
}

base::Json breadcrumb_json(const Breadcrumb& crumb) {
  base::Json out = base::Json::object();
  out["timestamp"] = unix_seconds(crumb.time);
  out["type"] = "default";
  out["category"] = crumb.category;
  out["level"] = sentry_level(crumb.level);
  out["message"] = crumb.message;
  if (!crumb.data.empty()) out["data"] = crumb.data;
  return out;
}

}  // namespace tracker
