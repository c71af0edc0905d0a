/*
 * Decides which reports are sent and limits repeats. The helpers read a payload defensively,
 * giving nothing for a missing or empty field, and the two filters turn what they find into a
 * throttle key. client_options() binds each filter to its own throttle and to the clock, so events
 * and log records never use up each other's budget.
 */
#include "tracker/tracker_client_options.h"

#include <memory>

namespace tracker {
namespace {

// Accepts both shapes of the field: a bare array, or an object with the list under "values". An
// empty list counts as no exception.
bool has_exception(const base::Json& event) {
  const auto it = event.find("exception");
  if (it == event.end()) return false;
  if (it->is_array()) return !it->empty();
  const auto values = it->find("values");
  return values != it->end() && values->is_array() && !values->empty();
}

std::optional<std::string> non_empty_string(const base::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> event_message(const base::Json& event) {
  if (const auto entry = event.find("logentry"); entry != event.end() && entry->is_object()) {
    // capture_event writes its text here, so its events match at once; the later places are
    // fallbacks for payloads of another shape.
    if (auto formatted = non_empty_string(*entry, "formatted")) return formatted;
    if (auto message = non_empty_string(*entry, "message")) return message;
  }
  return non_empty_string(event, "message");
}

// An attribute's value as text: strings as they are, other values as JSON.
std::optional<std::string> displayed_attribute(const base::Json& record, std::string_view name) {
  const auto attributes = record.find("attributes");
  if (attributes == record.end() || !attributes->is_object()) return std::nullopt;
  const auto attribute = attributes->find(name);
  if (attribute == attributes->end()) return std::nullopt;
  // Unwraps the form that the client writes: {"value": 12, "type": "integer"} gives "12". A bare
  // value is taken as it is.
  const base::Json& value = attribute->is_object() && attribute->contains("value") ? (*attribute)["value"] : *attribute;
  if (value.is_string()) return value.get<std::string>();
  return base::to_compact(value);
}

}  // namespace

std::optional<base::Json> filter_event(base::Json event, SiteThrottle& throttle, base::SteadyTime now) {
  // Events with an exception pass before the throttle is asked, so they are neither limited nor
  // counted.
  if (has_exception(event)) return event;
  const auto logger = non_empty_string(event, "logger");
  const auto message = event_message(event);
  // Without both parts there is no meaningful key; such events pass uncounted instead of sharing
  // one budget.
  if (!logger || !message) return event;
  if (!throttle.allow(event_site_key(*logger, *message), now)) return std::nullopt;
  event["fingerprint"] = base::Json::array({*logger, *message});
  return event;
}

std::optional<base::Json> filter_log_record(base::Json record, SiteThrottle& throttle, base::SteadyTime now) {
  const auto path = displayed_attribute(record, "code.file.path");
  const auto line = displayed_attribute(record, "code.line.number");
  std::string key;
  // One of the two is enough, with the other left empty: path "src/x.cc" alone gives the key
  // "src/x.cc:".
  if (path || line) {
    key = log_record_site_key(path.value_or(""), line.value_or(""));
  } else {
    // Our log events carry no source location; the logger and the message,
    // a constant per call site, stand in for it so that one noisy site cannot
    // use up the budget of every other.
    key = event_site_key(displayed_attribute(record, "logger.name").value_or(""), record.value("body", std::string()));
  }
  if (!throttle.allow(key, now)) return std::nullopt;
  return record;
}

ClientOptions client_options(TrackerOptions tracker, const base::Clock& clock) {
  ClientOptions options;
  options.tracker = std::move(tracker);
  options.clock = &clock;
  // Shared ownership is needed because std::function copies its target: each copy of the filter
  // must go on counting in the same table.
  auto events = std::make_shared<SiteThrottle>(SiteThrottle::kEventLimit);
  options.before_send = [events, &clock](base::Json event) {
    return filter_event(std::move(event), *events, clock.now());
  };
  auto records = std::make_shared<SiteThrottle>(SiteThrottle::kLogRecordLimit);
  options.before_send_log = [records, &clock](base::Json record) {
    return filter_log_record(std::move(record), *records, clock.now());
  };
  return options;
}

}  // namespace tracker
