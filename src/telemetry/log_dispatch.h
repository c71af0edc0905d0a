// Internal to the telemetry library: the subscriber that Logger events are
// dispatched to, swapped atomically by init_logging and CaptureSink.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "telemetry/log.h"
#include "telemetry/stdout_writer.h"

namespace telemetry::detail {

struct Subscriber {
  LogFilter filter = LogFilter::at(LevelFilter::info);
  bool ansi = false;
  const base::Clock* clock = nullptr;
  // Where kept events go: the line writer, or a capture in tests.
  StdoutWriter* writer = nullptr;
  std::function<void(const LogRecord&)> capture;
  std::shared_ptr<LogLayer> layer;
};

// The current subscriber; null when none is installed.
std::shared_ptr<const Subscriber> current_subscriber();
// Replaces the current subscriber and returns the previous one.
std::shared_ptr<const Subscriber> exchange_subscriber(std::shared_ptr<const Subscriber> next);

}  // namespace telemetry::detail
