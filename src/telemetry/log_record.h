// One log event after it passed the filter, as the formatter, the capture
// sink and the layers after the formatter (the error tracker's) see it.
// A plain value; safe to copy across threads.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "telemetry/fields.h"

namespace telemetry {

struct LogRecord {
  base::WallTime time;
  Level level = Level::info;
  std::string target;
  std::vector<Span> spans;  // outermost first
  std::string message;
  Fields fields;
};

}  // namespace telemetry
