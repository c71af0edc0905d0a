#include "telemetry/log.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "base/env.h"
#include "base/secrets.h"
#include "telemetry/log_dispatch.h"
#include "telemetry/log_format.h"

namespace telemetry {
namespace detail {
namespace {

std::atomic<std::shared_ptr<const Subscriber>>& subscriber_cell() {
  static auto* const cell = new std::atomic<std::shared_ptr<const Subscriber>>();  // used until exit
  return *cell;
}

// Guards against a layer that logs: its own events skip the layer.
thread_local bool in_layer = false;

// A credential of ours that a peer echoed into a message or a field never
// reaches a line, the capture or the layer (the error tracker's).
void redact_text(std::string& text) { base::redact_secrets_in_place(text); }

void redact_fields(Fields& fields) {
  for (Field& field : fields) {
    const FieldValue::Variant& v = field.value.value();
    if (const auto* text = std::get_if<std::string>(&v); text != nullptr && base::contains_secret(*text)) {
      field.value = FieldValue(base::redact_secrets(*text));
    } else if (const auto* bare = std::get_if<Bare>(&v); bare != nullptr && base::contains_secret(bare->text)) {
      field.value = FieldValue(Bare{base::redact_secrets(bare->text)});
    }
  }
}

}  // namespace

std::shared_ptr<const Subscriber> current_subscriber() { return subscriber_cell().load(std::memory_order_acquire); }

std::shared_ptr<const Subscriber> exchange_subscriber(std::shared_ptr<const Subscriber> next) {
  return subscriber_cell().exchange(std::move(next), std::memory_order_acq_rel);
}

}  // namespace detail

Logger Logger::span(std::string_view name, Fields fields) const {
  Logger child(target_);
  child.span_ = std::make_shared<const SpanNode>(SpanNode{Span{std::string(name), std::move(fields)}, span_});
  child.fields_ = fields_;
  return child;
}

Logger Logger::with_fields(Fields fields) const {
  Logger child(target_);
  child.span_ = span_;
  if (fields_) fields.insert(fields.begin(), fields_->begin(), fields_->end());
  child.fields_ = std::make_shared<const Fields>(std::move(fields));
  return child;
}

bool Logger::enabled(Level level) const {
  const auto sub = detail::current_subscriber();
  return sub && sub->filter.enabled(level, target_);
}

void Logger::log(Level level, std::string_view message, Fields fields) const {
  const auto sub = detail::current_subscriber();
  if (!sub || !sub->filter.enabled(level, target_)) return;

  LogRecord record;
  record.time = sub->clock->wall_now();
  record.level = level;
  record.target = target_;
  for (const SpanNode* node = span_.get(); node != nullptr; node = node->parent.get()) {
    record.spans.insert(record.spans.begin(), node->span);
  }
  record.message = std::string(message);
  if (fields_) {
    record.fields.reserve(fields_->size() + fields.size());
    record.fields.insert(record.fields.end(), fields_->begin(), fields_->end());
    std::move(fields.begin(), fields.end(), std::back_inserter(record.fields));
  } else {
    record.fields = std::move(fields);
  }
  detail::redact_text(record.message);
  detail::redact_fields(record.fields);
  for (Span& span : record.spans) detail::redact_fields(span.fields);

  if (sub->capture) {
    sub->capture(record);
  } else if (sub->writer != nullptr) {
    sub->writer->write_line(format_line(record, sub->ansi));
  }
  if (sub->layer && !detail::in_layer) {
    detail::in_layer = true;
    try {
      sub->layer->on_event(record);
    } catch (...) {
      // A layer must not take the caller down with it.
    }
    detail::in_layer = false;
  }
}

LogSettings LogSettings::from_env() {
  LogSettings settings;
  const std::optional<std::string> filter = base::utf8_env("RUST_LOG");
  settings.filter = LogFilter::from_env_value(filter ? std::optional<std::string_view>(*filter) : std::nullopt);
  const char* no_color = std::getenv("NO_COLOR");
  settings.ansi = no_color == nullptr || *no_color == '\0';
  return settings;
}

base::Result<void> init_logging(LoggingOptions options) {
  static std::mutex mu;
  static bool installed = false;
  std::lock_guard lock(mu);
  if (installed) {
    return base::fail(
        "failed to set global default subscriber: a global default trace dispatcher has already been set");
  }
  LogSettings settings = LogSettings::from_env();
  auto sub = std::make_shared<detail::Subscriber>();
  sub->filter = std::move(settings.filter);
  sub->ansi = settings.ansi;
  sub->clock = options.clock != nullptr ? options.clock : &base::SystemClock::get();
  sub->writer = &StdoutWriter::get();
  sub->layer = std::move(options.layer);
  detail::exchange_subscriber(std::move(sub));
  installed = true;
  return {};
}

}  // namespace telemetry
