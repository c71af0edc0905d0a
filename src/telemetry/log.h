// Structured logging: a Logger per module target emits events (level,
// lower-case message, ordered fields) within the spans it was derived with.
//
//   namespace { const telemetry::Logger log{"agent::manager::client"}; }
//   log.info("session drain started", {{"session_id", id}, {"attempt", 2}});
//   const auto slog = log.span("session_drain", {{"session_id", id}});
//   AGENT_LOG_DEBUG(slog, "batch claimed", {{"n", batch.size()}, {"ids", join(ids)}});
//   const auto flog = log.with_fields({{"session_id", id}});
//   flog.info("idle", {{"n", n}});   // fields: session_id, n
//
// The AGENT_LOG_* macros test the level first: at a level the filter drops,
// the field expressions are not evaluated at all, so they suit debug and
// trace events whose fields cost something to build. The methods build their
// fields before the call; the event is then dropped before anything is
// formatted. Kept events are written as one line each to standard output
// (see log_format.h for the layout) and then handed to the layer installed
// after the formatter (the error tracker's). Before init_logging, and outside
// a CaptureSink, events go nowhere. Loggers are immutable: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "telemetry/fields.h"
#include "telemetry/log_filter.h"
#include "telemetry/log_record.h"

namespace telemetry {

// Receives every event that passed the filter, after it was formatted and
// written. Called on the thread that logged; must be thread-safe and must not
// throw. Events it logs itself are written but not handed back to it.
class LogLayer {
 public:
  virtual ~LogLayer() = default;
  virtual void on_event(const LogRecord& record) = 0;
};

class Logger {
 public:
  explicit Logger(std::string target) : target_(std::move(target)) {}

  // A child logger whose events carry one more span, inside this one's spans.
  Logger span(std::string_view name, Fields fields = {}) const;
  // A child logger whose events carry `fields` ahead of their own, exactly as
  // if every call had listed them first: the line and the record are the
  // same, only the call sites are shorter. Keeps this one's spans and fields.
  Logger with_fields(Fields fields) const;

  // Whether an event at `level` would be kept, to skip building costly fields.
  bool enabled(Level level) const;

  void log(Level level, std::string_view message, Fields fields = {}) const;
  void trace(std::string_view message, Fields fields = {}) const { log(Level::trace, message, std::move(fields)); }
  void debug(std::string_view message, Fields fields = {}) const { log(Level::debug, message, std::move(fields)); }
  void info(std::string_view message, Fields fields = {}) const { log(Level::info, message, std::move(fields)); }
  void warn(std::string_view message, Fields fields = {}) const { log(Level::warn, message, std::move(fields)); }
  void error(std::string_view message, Fields fields = {}) const { log(Level::error, message, std::move(fields)); }

  const std::string& target() const { return target_; }

 private:
  struct SpanNode {
    Span span;
    std::shared_ptr<const SpanNode> parent;
  };

  std::string target_;
  std::shared_ptr<const SpanNode> span_;
  std::shared_ptr<const Fields> fields_;  // null when none
};

// For a step whose failure the caller goes past on purpose: logs the failure
// at `level` with the whole error chain in "error"; a success logs nothing.
template <class T>
void log_dropped(const Logger& logger, Level level, std::string_view message, const base::Result<T>& result) {
  if (!result) logger.log(level, message, {{"error", result.error().to_string()}});
}

// Logs through `logger` at `level` only when that level is kept; the fields
// (after the message) are not evaluated otherwise. `logger` is evaluated once.
#define AGENT_LOG(logger, level, message, ...)                                     \
  do {                                                                             \
    const ::telemetry::Logger& agent_log_logger_ = (logger);                       \
    const ::telemetry::Level agent_log_level_ = (level);                           \
    if (agent_log_logger_.enabled(agent_log_level_)) {                             \
      agent_log_logger_.log(agent_log_level_, message __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                              \
  } while (false)
#define AGENT_LOG_TRACE(logger, ...) AGENT_LOG(logger, ::telemetry::Level::trace, __VA_ARGS__)
#define AGENT_LOG_DEBUG(logger, ...) AGENT_LOG(logger, ::telemetry::Level::debug, __VA_ARGS__)
#define AGENT_LOG_INFO(logger, ...) AGENT_LOG(logger, ::telemetry::Level::info, __VA_ARGS__)
#define AGENT_LOG_WARN(logger, ...) AGENT_LOG(logger, ::telemetry::Level::warn, __VA_ARGS__)
#define AGENT_LOG_ERROR(logger, ...) AGENT_LOG(logger, ::telemetry::Level::error, __VA_ARGS__)

// What the process subscriber is built from, read from the environment once.
struct LogSettings {
  LogFilter filter = LogFilter::at(LevelFilter::info);
  bool ansi = true;

  // RUST_LOG (unset or unparsable: "info") and NO_COLOR (colour unless set
  // to a non-empty value).
  static LogSettings from_env();
};

struct LoggingOptions {
  std::shared_ptr<LogLayer> layer;     // after the formatter; may be null
  const base::Clock* clock = nullptr;  // stamps lines; the system clock when null
};

// Installs the process-wide subscriber from LogSettings::from_env(). Fails
// with "failed to set global default subscriber: ..." when one is installed
// already; main then exits with status 101.
base::Result<void> init_logging(LoggingOptions options = {});

}  // namespace telemetry
