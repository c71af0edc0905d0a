/*
 * Builds the JSON for events, log records and transactions and passes it to one shared transport.
 * Each of the three paths first takes its own reference to the transport and gives up if there is
 * none, then assembles the payload. Events and log records go through their optional filter before
 * sending, while transactions are sent unfiltered. Events and transactions travel in an envelope
 * of their own, whereas log records are handed over singly through send_log(). The atomic
 * transport pointer is the only member that changes after construction, which lets close() run
 * beside a capture.
 */
#include "tracker/tracker_client.h"

#include <random>

#include "base/credentials.h"
#include "tracker/sentry_envelope.h"
#include "tracker/sentry_trace.h"
#include "tracker/tracker_privacy.h"

namespace tracker {
namespace {

std::string sentry_client_name() { return std::string(kTrackerSdkName) + "/" + std::string(kTrackerSdkVersion); }

std::string_view log_level_name(telemetry::Level level) {
  switch (level) {
    case telemetry::Level::trace: return "trace";
    case telemetry::Level::debug: return "debug";
    case telemetry::Level::info: return "info";
    case telemetry::Level::warn: return "warn";
    case telemetry::Level::error: return "error";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a level is added.
  return "info";
}

base::Json tags_json(const std::vector<std::pair<std::string, std::string>>& tags) {
  base::Json out = base::Json::object();
  for (const auto& [name, value] : tags) out[name] = value;
  return out;
}

// Wraps a value with its type name. Booleans, floats and integers keep their JSON value, strings
// stay as they are, and anything else, such as an array or null, becomes its compact JSON text
// under the type "string".
base::Json attribute(base::Json value) {
  std::string type = "string";
  if (value.is_boolean()) {
    type = "boolean";
  } else if (value.is_number_float()) {
    type = "double";
  } else if (value.is_number_unsigned()) {
    // Integers are kept within the signed 64-bit range: 9223372036854775807 goes out as an
    // integer, but 9223372036854775808 becomes decimal text and keeps the type "string".
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      value = std::to_string(value.get<uint64_t>());
    } else {
      type = "integer";
    }
  } else if (value.is_number_integer()) {
    type = "integer";
  } else if (!value.is_string()) {
    value = base::to_compact(value);
  }
  return base::Json{{"value", std::move(value)}, {"type", type}};
}

}  // namespace

TrackerClient::TrackerClient(ClientOptions options, Delivery delivery)
    : options_(std::move(options)), flush_timeout_(delivery.flush_timeout) {
  SentryTransport::Options transport;
  transport.url = options_.tracker.dsn.envelope_url();
  transport.auth_header = sentry_auth_header(options_.tracker.dsn.public_key, sentry_client_name());
  transport.capacity = delivery.queue_capacity;
  transport.timeout = delivery.request_timeout;
  transport.log_envelope_header = base::Json{{"sdk", sdk_json()}};
  // The release store pairs with the acquire load in transport(), so a thread that sees the
  // pointer also sees the finished transport.
  transport_.store(std::make_shared<SentryTransport>(std::move(transport)), std::memory_order_release);
}

base::Json TrackerClient::sdk_json() const {
  return base::Json{{"name", kTrackerSdkName}, {"version", kTrackerSdkVersion}};
}

base::Json TrackerClient::envelope_header(const std::string& event_id, const std::string& trace_id) const {
  base::Json header = base::Json::object();
  header["event_id"] = event_id;
  header["sent_at"] = base::format_rfc3339_micros(clock().wall_now());
  header["sdk"] = sdk_json();
  // An empty trace id leaves the whole trace entry out of the header.
  if (!trace_id.empty()) {
    // The trace's sampling context; the public key is the DSN's non-secret half.
    header["trace"] = base::Json{{"trace_id", trace_id},
                                 {"public_key", options().dsn.public_key},
                                 {"release", options().release},
                                 {"environment", options().environment}};
  }
  return header;
}

void TrackerClient::capture_event(const telemetry::LogRecord& record, const Scope& scope) {
  // This local reference keeps the transport alive to the end of the call even if close() clears
  // the member on another thread meanwhile.
  const auto sink = transport();
  if (!sink) return;

  // The same id goes into the event body and the envelope header, so it is made once here.
  const std::string event_id = new_trace_id();
  base::Json event = base::Json::object();
  event["event_id"] = event_id;
  event["timestamp"] = unix_seconds(record.time);
  event["platform"] = "native";
  event["level"] = sentry_level(record.level);
  event["logger"] = record.target;
  event["logentry"] = base::Json{{"formatted", base::scrub_credentials(record.message)}};
  event["release"] = options().release;
  event["environment"] = options().environment;
  event["server_name"] = options().server_name;
  event["tags"] = tags_json(scope.tags);
  if (base::Json extra = report_data(record); !extra.empty()) event["extra"] = std::move(extra);

  std::string trace_id = scope.trace_id;
  // An active span decides the trace: its transaction's trace id replaces the scope's, both in the
  // event and in the envelope header. The scope's own id counts only when no span is active.
  if (scope.span) {
    const detail::SpanState& span = *scope.span;
    trace_id = span.transaction->trace_id;
    base::Json trace{{"trace_id", trace_id}, {"span_id", span.span_id}};
    if (span.parent_span_id) trace["parent_span_id"] = *span.parent_span_id;
    trace["op"] = span.op;
    event["contexts"] = base::Json{{"trace", std::move(trace)}};
  } else if (!trace_id.empty()) {
    // With no span to refer to, the trace context gets a newly made span id beside the scope's
    // trace id.
    event["contexts"] = base::Json{{"trace", {{"trace_id", trace_id}, {"span_id", new_span_id()}}}};
  }

  if (!scope.breadcrumbs.empty()) {
    base::Json values = base::Json::array();
    for (const Breadcrumb& crumb : scope.breadcrumbs) values.push_back(breadcrumb_json(crumb));
    event["breadcrumbs"] = base::Json{{"values", std::move(values)}};
  }
  event["sdk"] = sdk_json();

  // Without a filter the event passes unchanged. A filter may alter the event, as filter_event
  // does by adding a fingerprint, so its result is what gets sent.
  auto filtered = options_.before_send ? options_.before_send(std::move(event)) : std::optional(std::move(event));
  if (!filtered) return;
  Envelope envelope(envelope_header(event_id, trace_id));
  envelope.add_item("event", std::move(*filtered));
  sink->send(std::move(envelope));
}

void TrackerClient::capture_log(const telemetry::LogRecord& record, const std::shared_ptr<detail::SpanState>& span,
                                const std::string& trace_id) {
  const auto sink = transport();
  if (!sink) return;

  base::Json attributes = base::Json::object();
  const base::Json data = report_data(record);
  for (const auto& [name, value] : data.items()) attributes[name] = attribute(value);
  // The fixed attributes are written after the record's own data, so a data field with the same
  // name, say "server.address", is replaced by the client's value.
  attributes["logger.name"] = attribute(record.target);
  attributes["sentry.environment"] = attribute(options().environment);
  attributes["sentry.release"] = attribute(options().release);
  attributes["sentry.sdk.name"] = attribute(std::string(kTrackerSdkName));
  attributes["sentry.sdk.version"] = attribute(std::string(kTrackerSdkVersion));
  attributes["server.address"] = attribute(options().server_name);
  if (span) attributes["sentry.trace.parent_span_id"] = attribute(span->span_id);

  base::Json log = base::Json::object();
  log["timestamp"] = unix_seconds(record.time);
  // Unlike an event, a log record takes its trace from the span passed in, and `trace_id` is used
  // only when that is null.
  log["trace_id"] = span ? span->transaction->trace_id : trace_id;
  log["level"] = log_level_name(record.level);
  log["body"] = base::scrub_credentials(record.message);
  log["attributes"] = std::move(attributes);

  // Filtering comes last because the filter's key is read from the finished record: its attributes
  // and its body.
  auto filtered = options_.before_send_log ? options_.before_send_log(std::move(log)) : std::optional(std::move(log));
  if (!filtered) return;
  sink->send_log(std::move(*filtered));
}

// Turns a finished root span into a transaction event. Name, tags and trace id come from the
// shared transaction state; ids, operation and start time come from the root span; the child spans
// arrive as ready JSON. An empty status or empty data is left out of the trace context.
void TrackerClient::send_transaction(const detail::SpanState& root, const std::string& status, base::Json data,
                                     std::vector<base::Json> spans, base::WallTime end) {
  const auto sink = transport();
  if (!sink) return;
  const detail::TransactionState& txn = *root.transaction;

  const std::string event_id = new_trace_id();
  base::Json trace{{"trace_id", txn.trace_id}, {"span_id", root.span_id}};
  if (root.parent_span_id) trace["parent_span_id"] = *root.parent_span_id;
  trace["op"] = root.op;
  if (!status.empty()) trace["status"] = status;
  if (!data.empty()) trace["data"] = std::move(data);

  base::Json event = base::Json::object();
  event["type"] = "transaction";
  event["event_id"] = event_id;
  event["transaction"] = txn.name;
  event["transaction_info"] = base::Json{{"source", "custom"}};
  event["start_timestamp"] = unix_seconds(root.start);
  event["timestamp"] = unix_seconds(end);
  event["platform"] = "native";
  event["release"] = options().release;
  event["environment"] = options().environment;
  event["server_name"] = options().server_name;
  event["tags"] = tags_json(txn.tags);
  event["contexts"] = base::Json{{"trace", std::move(trace)}};
  event["spans"] = base::Json(std::move(spans));
  event["sdk"] = sdk_json();

  Envelope envelope(envelope_header(event_id, txn.trace_id));
  envelope.add_item("transaction", std::move(event));
  sink->send(std::move(envelope));
}

bool TrackerClient::sample_trace() {
  const float rate = options().traces_sample_rate;
  // Rates at or beyond either end are settled without a random draw, so 0 never samples and 1
  // always does.
  if (rate <= 0.0f) return false;
  if (rate >= 1.0f) return true;
  // One generator per thread, seeded on first use, avoids a lock around the shared state that
  // drawing changes. With a rate of 0.25, draws from 0 up to but not including 0.25 are sampled,
  // about one in four.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < static_cast<double>(rate);
}

bool TrackerClient::flush(std::chrono::milliseconds timeout) {
  const auto sink = transport();
  // After close() there is nothing to wait for, which counts as success.
  return !sink || sink->flush(timeout);
}

// Drops only the client's reference: a capture or flush already running on another thread still
// holds its own until it returns.
void TrackerClient::close() { transport_.store(nullptr, std::memory_order_release); }

}  // namespace tracker
