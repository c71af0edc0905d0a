#include "telemetry/capture_sink.h"

#include <mutex>
#include <stdexcept>

#include "telemetry/log_dispatch.h"
#include "telemetry/log_format.h"

namespace telemetry {

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<LogRecord> records;
  std::vector<std::string> lines;
};

CaptureSink::CaptureSink(std::string_view filter, const base::Clock* clock) : state_(std::make_shared<State>()) {
  auto parsed = LogFilter::parse(filter);
  if (!parsed) throw std::invalid_argument("CaptureSink: unparsable filter");
  auto sub = std::make_shared<detail::Subscriber>();
  sub->filter = std::move(*parsed);
  sub->clock = clock != nullptr ? clock : &base::SystemClock::get();
  // The subscriber keeps the state alive for a logger still dispatching to it
  // on another thread while this sink goes away.
  sub->capture = [state = state_](const LogRecord& record) {
    std::string line = format_line(record, false);
    std::lock_guard lock(state->mu);
    state->records.push_back(record);
    state->lines.push_back(std::move(line));
  };
  previous_ = detail::exchange_subscriber(std::move(sub));
}

CaptureSink::~CaptureSink() {
  detail::exchange_subscriber(std::static_pointer_cast<const detail::Subscriber>(previous_));
}

std::vector<LogRecord> CaptureSink::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<LogRecord> CaptureSink::with_message(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  std::vector<LogRecord> out;
  for (const LogRecord& r : state_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
  state_->lines.clear();
}

const FieldValue* find_field(const LogRecord& record, std::string_view name) {
  for (const Field& f : record.fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

}  // namespace telemetry
